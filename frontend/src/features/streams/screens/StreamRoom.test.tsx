import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";

import { channel } from "../../servers/testFixtures";
import { parseRoomState } from "../records";

const narrow = { value: false };
vi.mock("../../layout/screens/useNarrowWindow", () => ({ useNarrowWindow: () => narrow.value }));
vi.mock("../api", () => ({
  roomState: async () => parseRoomState({ is_live: true, can_watch: true, viewer_count: 2 }),
  viewerToken: async () => null,
  prepareLaunch: vi.fn(),
  stopBroadcast: vi.fn(),
}));
vi.mock("../../../service/realtime/RealtimeClient", () => ({ realtimeClient: () => ({ subscribe: () => new Promise(() => undefined) }) }));
vi.mock("../../chat/screens/ChannelChat", () => ({ ChannelChat: () => <div data-part="channel-chat" /> }));
const { StreamRoom } = await import("./StreamRoom");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

async function mountLive() {
  const host = document.createElement("div");
  root = createRoot(host);
  const rights = { view: true, read: true, write: true, manageMessages: false, attachFiles: true, connect: false, speak: false };
  await act(async () => {
    root!.render(
      <MemoryRouter>
        <StreamRoom serverId="s1" channel={channel("live", { type: "stream" })} plan="free" rights={rights} />
      </MemoryRouter>,
    );
  });
  await act(() => new Promise((r) => setTimeout(r, 0)));
  const toggle = () => host.querySelector<HTMLButtonElement>('[name="stream-chat-toggle"]')!;
  const main = () => host.querySelector<HTMLElement>(".vl-stream-main")!;
  const chat = () => host.querySelector('[data-part="channel-chat"]');
  return { host, toggle, main, chat };
}

describe("the live stream room's chat", () => {
  it("on a narrow screen starts hidden and, opened, takes the viewer's place", async () => {
    narrow.value = true;
    const room = await mountLive();
    expect(room.toggle().textContent).toBe("Открыть чат");
    expect(room.chat()).toBeNull();
    expect(room.main().hidden).toBe(false);
    act(() => room.toggle().click());
    expect(room.toggle().textContent).toBe("Вернуться к стриму");
    expect(room.chat()).not.toBeNull();
    expect(room.main().hidden).toBe(true);
    act(() => room.toggle().click());
    expect(room.chat()).toBeNull();
    expect(room.main().hidden).toBe(false);
  });

  it("on a wide screen sits beside the viewer and hides on request", async () => {
    narrow.value = false;
    const room = await mountLive();
    expect(room.toggle().textContent).toBe("Скрыть чат");
    expect(room.chat()).not.toBeNull();
    expect(room.main().hidden).toBe(false);
    act(() => room.toggle().click());
    expect(room.toggle().textContent).toBe("Показать чат");
    expect(room.chat()).toBeNull();
  });
});
