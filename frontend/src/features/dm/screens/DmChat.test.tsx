import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { RealtimeFrame } from "../../../service/workspace/dmWorkspace";

// The service: the newest page of 50 messages, an older page the test
// releases, and the thread's events the test sends.
const service = vi.hoisted(() => ({
  onFrame: (_f: RealtimeFrame) => undefined as void,
  olderPage: null as null | ((page: unknown[]) => void),
  // When set, the newest page waits for the test to release it.
  holdNewest: false,
  newestPage: null as null | (() => void),
}));
const raw = (id: string, minute: number) => ({
  id,
  author_id: "petr",
  author: { nickname: "Petr", avatar_url: "" },
  content: id,
  created_at: new Date(Date.UTC(2026, 11, 1, 10, minute)).toISOString(),
  attachments: [],
});
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "me" } }) }));
vi.mock("../../../ui/slots/voiceSlots", () => ({ DmCallSlot: () => null }));
vi.mock("../api", () => ({
  getUserProfile: async () => ({ id: "petr", nickname: "Petr", is_friend: true, profile: {} }),
  openDirectThread: async () => ({ id: "t1", peer: { id: "petr", nickname: "Petr" }, unread_count: 0 }),
  listMessages: (_id: string, before?: string) =>
    before
      ? new Promise((resolve) => (service.olderPage = resolve))
      : new Promise((resolve) => {
          // Newest first, as the service answers.
          const page = Array.from({ length: 50 }, (_, i) => raw(`d${59 - i}`, 59 - i));
          if (service.holdNewest) service.newestPage = () => resolve(page);
          else resolve(page);
        }),
  markThreadRead: async () => undefined,
}));
vi.mock("../../../service/workspace/dmWorkspace", () => ({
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

import { bodyRoot, unmountBodyRoots } from "../../../ui/messages/testBodyRoot";
import { DmChat } from "./DmChat";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  unmountBodyRoots();
  service.holdNewest = false;
  service.newestPage = null;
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

  it("keeps a message that arrives live while the newest page loads", async () => {
    vi.stubGlobal("CSS", { escape: (s: string) => s });
    service.holdNewest = true;
    const { host, root } = bodyRoot();
    await act(async () => {
      root.render(<DmChat peerId="petr" />);
      await settle();
    });
    expect(service.newestPage).not.toBeNull();
    await act(async () => {
      service.onFrame({ type: "dm.message.created", data: raw("d60", 60) } as RealtimeFrame);
      await settle();
      service.newestPage!();
      await settle();
    });
    const ids = [...host.querySelectorAll<HTMLElement>("[data-message-id]")].map((el) => el.dataset.messageId);
    expect(ids.length).toBe(51);
    expect(ids.slice(-2)).toEqual(["d59", "d60"]);
  });
});
