import { afterEach, describe, expect, it, vi } from "vitest";

import type { RealtimeServerFrame } from "../contract";
import type { RealtimeHandlers } from "./RealtimeClient";
import { holdTopics, type TopicHandler } from "./topics";

// A client whose subscriptions the test refuses, drops and pushes into.
function client(refuse: (topic: string, attempt: number) => boolean = () => false) {
  const open = new Map<string, RealtimeHandlers>();
  const attempts = new Map<string, number>();
  return {
    open,
    async subscribe(topic: string, handlers: RealtimeHandlers) {
      const attempt = (attempts.get(topic) ?? 0) + 1;
      attempts.set(topic, attempt);
      if (refuse(topic, attempt)) throw new Error("refused");
      open.set(topic, handlers);
      return { readyState: 1, send: () => {}, close: () => open.get(topic) === handlers && open.delete(topic) };
    },
    // The client's message: the frame it read, with text that is not read again.
    push: (topic: string, frame: RealtimeServerFrame, handlers = open.get(topic)) => handlers?.onMessage({ data: "{}", frame }),
  };
}

afterEach(() => vi.useRealTimers());

describe("held topics", () => {
  it("keeps all topics or none: one refused closes the others and all are tried again by the rule", async () => {
    vi.useFakeTimers();
    const rt = client((topic, attempt) => topic === "b" && attempt === 1);
    const delays: number[] = [];
    const set = holdTopics(rt, ["a", "b"], () => undefined, (retries) => {
      delays.push(retries);
      return 500;
    });
    await vi.advanceTimersByTimeAsync(0);
    expect([...rt.open.keys()]).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    expect([...rt.open.keys()].sort()).toEqual(["a", "b"]);
    expect(delays).toEqual([0]);
    set.stop();
    expect(rt.open.size).toBe(0);
  });

  it("hands the client's frames to the topic's current handler without reading their text, and gives up on a null rule", async () => {
    const rt = client();
    const heard: string[] = [];
    let handler: TopicHandler = (frame) => heard.push(`first ${frame.type}`);
    const set = holdTopics(rt, ["a"], () => handler, () => null);
    await Promise.resolve();
    await Promise.resolve();
    const parse = vi.spyOn(JSON, "parse");
    rt.push("a", { op: "event", channel_id: "a", type: "x.y", data: {} });
    handler = (frame) => heard.push(`second ${frame.type}`);
    rt.push("a", { op: "event", channel_id: "a", type: "x.z", data: {} });
    expect(parse).not.toHaveBeenCalled();
    parse.mockRestore();
    expect(heard).toEqual(["first x.y", "second x.z"]);
    rt.open.get("a")!.onClose!();
    expect(rt.open.size).toBe(0);
    set.stop();
  });

  it("after a close subscribes anew by the rule's delay for a close, and the closed subscription is heard no more", async () => {
    vi.useFakeTimers();
    const rt = client();
    const heard: string[] = [];
    const set = holdTopics(rt, ["a"], () => (frame) => heard.push(frame.type), (_, cause) => (cause === "closed" ? 300 : 900));
    await vi.advanceTimersByTimeAsync(0);
    const first = rt.open.get("a")!;
    first.onClose!();
    expect(rt.open.size).toBe(0);
    await vi.advanceTimersByTimeAsync(299);
    expect(rt.open.size).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(rt.open.has("a")).toBe(true);
    rt.push("a", { op: "event", channel_id: "a", type: "old", data: {} }, first);
    rt.push("a", { op: "event", channel_id: "a", type: "new", data: {} });
    expect(heard).toEqual(["new"]);
    set.stop();
  });

  it("told to keep its subscriptions through a close, retries failed subscribes only and reports each step", async () => {
    vi.useFakeTimers();
    const rt = client((_, attempt) => attempt === 1);
    const steps: string[] = [];
    const set = holdTopics(
      rt,
      ["a"],
      () => undefined,
      (retries, cause) => {
        steps.push(`rule ${cause} ${retries}`);
        return 100;
      },
      {
        keepOnClose: true,
        onAttempt: () => steps.push("attempt"),
        onHeld: () => steps.push("held"),
        onFailed: () => steps.push("failed"),
        onOpen: (topic) => steps.push(`open ${topic}`),
        onClose: (topic) => steps.push(`close ${topic}`),
      },
    );
    await vi.advanceTimersByTimeAsync(100);
    rt.open.get("a")!.onClose!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(rt.open.has("a")).toBe(true);
    rt.open.get("a")!.onOpen!();
    expect(steps).toEqual(["attempt", "failed", "rule failed 0", "attempt", "held", "close a", "open a"]);
    set.stop();
    expect(rt.open.size).toBe(0);
  });
});
