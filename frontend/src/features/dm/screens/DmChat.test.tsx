import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { RealtimeFrame } from "../DmWorkspaceProvider";

// The service: the newest page of 50 messages, an older page the test
// releases, and the thread's events the test sends.
const service = vi.hoisted(() => ({
  onFrame: (_f: RealtimeFrame) => undefined as void,
  olderPage: null as null | ((page: unknown[]) => void),
}));
const raw = (id: string, minute: number) => ({
  id,
  author_id: "petr",
  author: { nickname: "Petr", avatar_url: "" },
  content: id,
  created_at: new Date(Date.UTC(2026, 11, 1, 10, minute)).toISOString(),
  attachments: [],
});
vi.mock("../../auth/AuthProvider", () => ({ useAuth: () => ({ user: { id: "me" } }) }));
vi.mock("../../voice/screens/DmCallView", () => ({ DmCallSlot: () => null }));
vi.mock("../api", () => ({
  getUserProfile: async () => ({ id: "petr", nickname: "Petr", is_friend: true, profile: {} }),
  openDirectThread: async () => ({ id: "t1", peer: { id: "petr", nickname: "Petr" }, unread_count: 0 }),
  listMessages: (_id: string, before?: string) =>
    before ? new Promise((resolve) => (service.olderPage = resolve)) : Promise.resolve(Array.from({ length: 50 }, (_, i) => raw(`d${i + 10}`, i + 10))),
  markThreadRead: async () => undefined,
}));
vi.mock("../DmWorkspaceProvider", () => ({
  useDmWorkspace: () => ({
    threads: [],
    getKnownPeer: () => null,
    upsertThread: () => undefined,
    markThreadReadSoon: () => undefined,
    subscribeThreadEvents: (_id: string, on: (f: RealtimeFrame) => void) => {
      service.onFrame = on;
      return () => undefined;
    },
  }),
}));

import { bodyRoot, unmountBodyRoots } from "../../chat/screens/testBodyRoot";
import { DmChat } from "./DmChat";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  unmountBodyRoots();
  vi.unstubAllGlobals();
});

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("direct-message chat", () => {
  it("keeps an older page that lands just before a thread event is applied", async () => {
    // The list finds its rows by escaped ids (jsdom has no CSS.escape).
    vi.stubGlobal("CSS", { escape: (s: string) => s });
    const { host, root } = bodyRoot();
    await act(async () => {
      root.render(<DmChat peerId="petr" />);
      await settle();
    });
    const list = host.querySelector<HTMLElement>(".vl-chat-list")!;
    const loaded = () => Number(list.dataset.loaded);
    expect(loaded()).toBe(50);
    await act(async () => {
      list.scrollTop = 0;
      list.dispatchEvent(new Event("scroll"));
      await settle();
    });
    expect(service.olderPage).not.toBeNull();
    // The older page arrives, and the peer's edit of a loaded message right after it.
    await act(async () => {
      service.olderPage!([raw("d1", 1)]);
      await settle();
      service.onFrame({ type: "dm.message.updated", data: { ...raw("d59", 59), content: "исправлено" } } as RealtimeFrame);
      await settle();
    });
    expect(loaded()).toBe(51);
    expect(host.querySelector('[data-message-id="d59"] .vl-message-text')?.textContent).toContain("исправлено");
  });
});
