import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { ServerStructure } from "../../service/community/serverRecords";
import { AUTO_JOIN_INTENT_KEY, MANUAL_LEAVE_KEY } from "../../service/autoJoin";
import { leavesOnPlatformBlock, leavesOnUnavailable, refreshVoiceNames, voiceNames, type VoiceLinkState } from "./voiceLink";
import { pageEventNames } from "../../service/pageEvents";

const voice = {
  state: { status: "idle", kind: null, serverId: null, channelId: null } as VoiceLinkState & Record<string, unknown>,
  joinVoice: vi.fn(async () => undefined),
  leaveVoice: vi.fn(),
};
vi.mock("../../features/voice/VoiceProvider", () => ({
  useOptionalVoice: () => ({ voice: voice.state, joinVoice: voice.joinVoice, leaveVoice: voice.leaveVoice }),
}));
vi.mock("../../service/voice/voiceUi", () => ({ patchVoiceUi: vi.fn() }));
const { useVoiceLink } = await import("./screens/useVoiceLink");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const S = "11111111-2222-3333-4444-555555555555";
const details = {
  id: S,
  name: "Клуб",
  channels: [
    { id: "v", name: "Голос", type: "voice" },
    { id: "t", name: "общий", type: "text" },
  ],
} as unknown as ServerStructure;

function Probe({ channelId }: { channelId: string }) {
  useVoiceLink(S, channelId, details);
  return null;
}

let root: Root | null = null;
function mount(channelId: string) {
  const host = document.createElement("div");
  root = createRoot(host);
  act(() => root!.render(<Probe channelId={channelId} />));
}

describe("the layout's voice link", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse("2026-12-16T12:00:00Z"));
    sessionStorage.clear();
    voice.state = { status: "idle", kind: null, serverId: null, channelId: null };
    voice.joinVoice.mockClear();
    voice.leaveVoice.mockClear();
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    vi.useRealTimers();
  });

  it.each([
    [29_000, 1],
    [31_000, 0],
  ])("a stored intent %i ms old joins %i times with the server's names", (age, joins) => {
    sessionStorage.setItem(AUTO_JOIN_INTENT_KEY, JSON.stringify({ serverId: S, channelId: "v", ts: Date.now() - age }));
    mount("v");
    expect(voice.joinVoice).toHaveBeenCalledTimes(joins);
    if (joins) {
      expect(voice.joinVoice).toHaveBeenCalledWith(S, "v", { serverName: "Клуб", channelName: "Голос" });
      expect(sessionStorage.getItem(AUTO_JOIN_INTENT_KEY)).toBeNull();
    }
  });

  it("the sidebar's intent event joins the channel already open, unless it was left by hand", () => {
    sessionStorage.setItem(MANUAL_LEAVE_KEY, `${S}:v`);
    mount("v");
    act(() => window.dispatchEvent(new CustomEvent(pageEventNames.voiceAutoJoinIntent, { detail: { serverId: S, channelId: "v" } })));
    expect(voice.joinVoice).not.toHaveBeenCalled();
    sessionStorage.removeItem(MANUAL_LEAVE_KEY);
    act(() => window.dispatchEvent(new CustomEvent(pageEventNames.voiceAutoJoinIntent, { detail: { serverId: S, channelId: "v" } })));
    expect(voice.joinVoice).toHaveBeenCalledTimes(1);
  });

  it("an unavailable server takes its live voice along without telling the service", () => {
    voice.state = { status: "connected", kind: "server", serverId: S, channelId: "v" };
    mount("t");
    act(() => window.dispatchEvent(new CustomEvent(pageEventNames.serverUnavailable, { detail: { serverId: "other", reason: "deleted" } })));
    expect(voice.leaveVoice).not.toHaveBeenCalled();
    act(() => window.dispatchEvent(new CustomEvent(pageEventNames.serverUnavailable, { detail: { serverId: S, reason: "deleted" } })));
    expect(voice.leaveVoice).toHaveBeenCalledWith({ notifyRemote: false });
  });
});

describe("voice names and forced leaves", () => {
  afterEach(() => vi.useRealTimers());

  it("falls back to the generic names", () => {
    expect(voiceNames(null, "v")).toEqual({ serverName: "Сервер", channelName: "Голосовой канал" });
    expect(voiceNames({ name: " Клуб ", channels: [{ id: "v", name: "" }] }, "v")).toEqual({ serverName: "Клуб", channelName: "Голосовой канал" });
  });

  it("reads another server's names at once and every 12 s, and stops with an abort", async () => {
    vi.useFakeTimers();
    const signals: AbortSignal[] = [];
    const apply = vi.fn();
    const getServer = vi.fn(async (_id: string, signal: AbortSignal) => {
      signals.push(signal);
      return { name: "Другой", channels: [{ id: "v", name: "Эфир" }] };
    });
    const stop = refreshVoiceNames("s2", "v", { getServer, apply, setInterval: (f, ms) => setInterval(f, ms), clearInterval: (h) => clearInterval(h as number) });
    await vi.advanceTimersByTimeAsync(11_999);
    expect(getServer).toHaveBeenCalledTimes(1);
    expect(apply).toHaveBeenLastCalledWith({ serverName: "Другой", channelName: "Эфир" });
    await vi.advanceTimersByTimeAsync(1);
    expect(getServer).toHaveBeenCalledTimes(2);
    stop();
    expect(signals.every((s) => s.aborted)).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(getServer).toHaveBeenCalledTimes(2);
  });

  it.each<[string, VoiceLinkState, boolean, boolean]>([
    ["connected there", { status: "connected", kind: "server", serverId: "s", channelId: "v" }, true, true],
    ["failed there", { status: "error", kind: "server", serverId: "s", channelId: "v" }, true, true],
    ["leaving there", { status: "disconnecting", kind: "server", serverId: "s", channelId: "v" }, true, false],
    ["idle", { status: "idle", kind: null, serverId: null, channelId: null }, false, false],
    ["on another server", { status: "connected", kind: "server", serverId: "x", channelId: "v" }, false, false],
    ["in a call", { status: "connected", kind: "dm", serverId: null, channelId: null }, false, false],
  ])("voice %s: leaves on unavailable %s, on a platform block %s", (_label, state, unavailable, blocked) => {
    expect(leavesOnUnavailable(state, "s")).toBe(unavailable);
    expect(leavesOnPlatformBlock(state, "s")).toBe(blocked);
  });
});
