import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { message } from "../../../ui/messages/testMessages";
import type { Message } from "../../../service/messages/records";

// The service: one loaded message, a reaction answer the test releases, and
// the channel's topic whose frames the test sends.
const service = vi.hoisted(() => ({
  onMessage: (_m: { data: string }) => undefined as void,
  answer: null as null | ((m: unknown) => void),
}));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "me" } }) }));
vi.mock("../../../service/community/pageUnread", () => ({ unreadStore: () => ({ markChannelRead: () => undefined, startUnreadTracking: async () => undefined }) }));
vi.mock("../../../service/realtime/RealtimeClient", () => ({
  realtimeClient: () => ({
    subscribe: async (_topic: string, handlers: { onMessage: (m: { data: string; frame: unknown }) => void }) => {
      service.onMessage = (m) => handlers.onMessage({ ...m, frame: JSON.parse(m.data) });
      return { send: () => undefined, close: () => undefined };
    },
  }),
}));
vi.mock("../api", async (original) => {
  const { ChannelMessageCache } = await import("../messageCache");
  const cache = new ChannelMessageCache({ newestPage: async () => [(await import("../../../ui/messages/testMessages")).message("m1", { author_id: "olga" })] });
  return {
    ...(await original<typeof import("../api")>()),
    channelMessageCache: () => cache,
    toggleReaction: () => new Promise((resolve) => (service.answer = resolve)),
  };
});

import { bodyRoot, unmountBodyRoots } from "../../../ui/messages/testBodyRoot";
import { ChannelChat } from "./ChannelChat";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  unmountBodyRoots();
  vi.unstubAllGlobals();
});

const withHeart = (reacted: boolean, count = 1): Message => message("m1", { author_id: "olga", reactions: [{ emoji: "❤️", count, reacted }] });

describe("channel chat", () => {
  it("keeps one's own reaction answer when the topic's copy of it is handed on before the answer is drawn", async () => {
    // Animation frames run when the test says.
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => frames.push(run));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    const runFrames = () => frames.splice(0).forEach((run) => run(0));
    const { host, root } = bodyRoot();
    await act(async () => {
      root.render(<ChannelChat channelId="c1" channelName="news" canRead canWrite canAttachFiles canManageMessages={false} plan="free" />);
    });
    await act(async () => runFrames());
    const heart = () => {
      const button = [...host.querySelectorAll<HTMLElement>('[data-message-id="m1"] .vl-reactions button')].find((b) => b.textContent?.startsWith("❤️"));
      return button ? `${button.textContent} ${button.classList.contains("is-mine") ? "mine" : "theirs"}` : null;
    };

    await act(async () => host.querySelector<HTMLElement>('[title="Поставить реакцию"]')!.click());
    await act(async () => host.querySelector<HTMLElement>('[data-menu="reactions"] button:nth-child(5)')!.click());
    // The topic's copy (the same for every viewer) arrives, the answer follows,
    // and the frame hands the topic's copy on before the answer is drawn.
    await act(async () => {
      service.onMessage({ data: JSON.stringify({ op: "event", channel_id: "c1", type: "message.updated", data: { ...withHeart(false), channel_id: "c1" } }) });
      service.answer!(withHeart(true));
      await Promise.resolve();
      await Promise.resolve();
      runFrames();
    });
    expect(heart()).toBe("❤️ 1 mine");
    // Someone else adds the same: still one's own.
    await act(async () => {
      service.onMessage({ data: JSON.stringify({ op: "event", channel_id: "c1", type: "message.updated", data: { ...withHeart(false, 2), channel_id: "c1" } }) });
      runFrames();
    });
    expect(heart()).toBe("❤️ 2 mine");
  });

  it("drops a reply to a message that someone deletes meanwhile", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => frames.push(run));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    const runFrames = () => frames.splice(0).forEach((run) => run(0));
    const { host, root } = bodyRoot();
    await act(async () => {
      root.render(<ChannelChat channelId="c2" channelName="news" canRead canWrite canAttachFiles canManageMessages={false} plan="free" />);
    });
    await act(async () => runFrames());
    const replyButton = [...host.querySelectorAll<HTMLElement>('[data-message-id="m1"] button')].find((b) => b.textContent === "Ответить")!;
    await act(async () => replyButton.click());
    await act(async () => runFrames());
    expect(host.querySelector(".vl-reply-bar")).not.toBeNull();
    await act(async () => {
      service.onMessage({ data: JSON.stringify({ op: "event", channel_id: "c2", type: "message.deleted", data: { id: "m1", channel_id: "c2" } }) });
      runFrames();
    });
    expect(host.querySelector('[data-message-id="m1"]')).toBeNull();
    expect(host.querySelector(".vl-reply-bar")).toBeNull();
  });
});
