import { afterEach, describe, expect, it, vi } from "vitest";

import type { RealtimeHandlers } from "./RealtimeClient";
import { holdTopics } from "./topics";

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
    push: (topic: string, text: string, frame?: unknown) => open.get(topic)?.onMessage({ data: text, frame }),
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

  it("hands parsed frames to the topic's current handler, drops what is not a frame, and gives up on a null rule", async () => {
    const rt = client();
    const heard: string[] = [];
    const set = holdTopics(rt, ["a"], (topic) => (frame) => heard.push(`${topic} ${frame.type}`), () => null);
    await Promise.resolve();
    await Promise.resolve();
    rt.push("a", JSON.stringify({ op: "event", channel_id: "a", type: "x.y", data: {} }));
    rt.push("a", "not json");
    rt.push("a", JSON.stringify({ op: "event" }));
    // A frame the client parsed already is taken as it is, never parsed again.
    const parse = vi.spyOn(JSON, "parse");
    rt.push("a", "{}", { op: "event", channel_id: "a", type: "x.z", data: {} });
    rt.push("a", "{}", { op: "event", channel_id: "a" });
    expect(parse).not.toHaveBeenCalled();
    parse.mockRestore();
    expect(heard).toEqual(["a x.y", "a x.z"]);
    rt.open.get("a")!.onClose!();
    expect(rt.open.size).toBe(0);
    set.stop();
  });
});
