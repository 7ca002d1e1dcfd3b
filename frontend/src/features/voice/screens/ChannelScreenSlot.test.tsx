import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

// The voice connection as the test sets it; the room view drawn as its props.
const voice = vi.hoisted(() => ({ state: { kind: "idle", serverId: "", channelId: "", status: "idle", lastError: null as string | null } }));
vi.mock("../VoiceProvider", () => ({
  useVoice: () => ({ voice: voice.state, joinVoice: async () => undefined, leaveVoice: () => undefined, connection: { isConnectedTo: () => false } }),
}));
vi.mock("../../../service/community/servers", () => ({ serverDetails: () => ({ getServerDetails: async () => ({ name: "Сервер", plan: "" }) }) }));
vi.mock("./VoiceRoomView", () => ({
  VoiceRoomView: (p: { showControls: boolean; showParticipantGrid: boolean; suppressEmptyState: boolean; overlay: unknown }) => (
    <div data-room data-controls={String(p.showControls)} data-grid={String(p.showParticipantGrid)} data-quiet={String(p.suppressEmptyState)}>
      {p.overlay as never}
    </div>
  ),
}));

import { ChannelScreenSlot } from "./ChannelScreenSlot";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.useRealTimers());

const on = (status: string, channelId = "c1") => ({ kind: "server", serverId: "s1", channelId, status, lastError: status === "error" ? "Нет связи" : null });
const rights = { connect: true, speak: true };

function mount() {
  const host = document.createElement("div");
  const root = createRoot(host);
  const draw = (state: typeof voice.state) => {
    voice.state = state;
    act(() => root.render(<ChannelScreenSlot serverId="s1" channelId="c1" channel={{ name: "Голос" }} rights={rights} />));
  };
  // What shows: the room view's grid and controls, the card and its text, the empty state's silence.
  const seen = () => {
    const room = host.querySelector<HTMLElement>("[data-room]");
    return {
      grid: room?.dataset.grid === "true",
      controls: room?.dataset.controls === "true",
      card: host.querySelector('[data-card="voice-connect"] [data-field="voice-card-text"]')?.textContent ?? null,
      quiet: room ? room.dataset.quiet === "true" : null,
    };
  };
  return { draw, seen, unmount: () => act(() => root.unmount()) };
}

describe("voice channel page", () => {
  it.each([
    ["idle", on("idle"), { grid: false, controls: false, card: "Нажмите подключиться, чтобы войти в голосовой канал.", quiet: null }],
    ["in another channel", on("connected", "c2"), { grid: false, controls: false, card: "Нажмите подключиться, чтобы войти в голосовой канал.", quiet: null }],
    ["connecting here", on("connecting"), { grid: true, controls: false, card: "Подключаемся…", quiet: true }],
    ["connected here", on("connected"), { grid: true, controls: true, card: null, quiet: false }],
    ["disconnecting here", on("disconnecting"), { grid: true, controls: true, card: null, quiet: false }],
    ["failed here", on("error"), { grid: true, controls: false, card: "Нажмите подключиться, чтобы войти в голосовой канал.", quiet: true }],
  ])("shows the grid, controls and card when %s", (_label, state, shown) => {
    const page = mount();
    page.draw(state as typeof voice.state);
    expect(page.seen()).toEqual(shown);
    page.unmount();
  });

  it("keeps the grid 320 ms after the connection here ended, under the card", () => {
    vi.useFakeTimers();
    const page = mount();
    page.draw(on("connected") as typeof voice.state);
    page.draw(on("idle") as typeof voice.state);
    expect(page.seen()).toMatchObject({ grid: true, controls: false, quiet: true });
    act(() => vi.advanceTimersByTime(319));
    expect(page.seen().grid).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(page.seen()).toMatchObject({ grid: false, card: "Нажмите подключиться, чтобы войти в голосовой канал." });
    page.unmount();
  });
});
