import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTO_JOIN_INTENT_KEY, AutoJoinController, MANUAL_LEAVE_KEY, recordAutoJoinIntent, type VoiceConnectionView } from "./autoJoin";

const route = { serverId: "s", channelId: "v", channelType: "voice" };
const idle: VoiceConnectionView = { kind: null, serverId: "", channelId: "", state: "idle" };

function setup(voice: VoiceConnectionView = idle) {
  const session = window.sessionStorage;
  const join = vi.fn();
  const controller = new AutoJoinController({ session, voice: () => voice, join });
  return { session, join, controller };
}

describe("automatic voice join", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse("2026-12-16T12:00:00Z"));
    sessionStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    [29_000, "joined"],
    [30_000, "joined"],
    [31_000, "no-intent"],
  ])("a stored intent %i ms old gives %s", (age, outcome) => {
    const { session, join, controller } = setup();
    recordAutoJoinIntent({ serverId: "s", channelId: "v" }, { session, events: new EventTarget() });
    vi.advanceTimersByTime(age);
    expect(controller.decide(route)).toBe(outcome);
    expect(join).toHaveBeenCalledTimes(outcome === "joined" ? 1 : 0);
  });

  it("joins once: the intent is consumed", () => {
    const { session, join, controller } = setup();
    recordAutoJoinIntent({ serverId: "s", channelId: "v" }, { session, events: new EventTarget() });
    controller.noteIntent({ serverId: "s", channelId: "v" });
    vi.advanceTimersByTime(29_000);
    expect(controller.decide(route)).toBe("joined");
    expect(session.getItem(AUTO_JOIN_INTENT_KEY)).toBeNull();
    expect(controller.decide(route)).toBe("no-intent");
    expect(join).toHaveBeenCalledTimes(1);
  });

  it("an event intent joins however old, but only for its own channel", () => {
    const { controller, join } = setup();
    controller.noteIntent({ serverId: "s", channelId: "other" });
    expect(controller.decide(route)).toBe("no-intent");
    controller.noteIntent({ serverId: "s", channelId: "v" });
    vi.advanceTimersByTime(10 * 60_000);
    expect(controller.decide(route)).toBe("joined");
    expect(join).toHaveBeenCalledWith("s", "v");
  });

  it.each<[string, VoiceConnectionView, string]>([
    ["connected here", { kind: "server", serverId: "s", channelId: "v", state: "connected" }, "already-here"],
    ["failed here", { kind: "server", serverId: "s", channelId: "v", state: "error" }, "already-here"],
    ["connected elsewhere", { kind: "server", serverId: "s", channelId: "w", state: "connected" }, "joined"],
  ])("with the connection %s", (_label, voice, outcome) => {
    const { controller } = setup(voice);
    controller.noteIntent({ serverId: "s", channelId: "v" });
    expect(controller.decide(route)).toBe(outcome);
  });

  it("a manual leave of this channel blocks the join and stays; one of another channel goes after a join", () => {
    const { session, controller } = setup();
    controller.noteIntent({ serverId: "s", channelId: "v" });
    session.setItem(MANUAL_LEAVE_KEY, "s:v");
    expect(controller.decide(route)).toBe("manual-leave");
    expect(session.getItem(MANUAL_LEAVE_KEY)).toBe("s:v");

    session.setItem(MANUAL_LEAVE_KEY, "s:w");
    expect(controller.decide(route)).toBe("joined");
    expect(session.getItem(MANUAL_LEAVE_KEY)).toBeNull();
  });

  it("a manual leave of another channel stays without an intent, and goes on any text channel", () => {
    const { session, controller } = setup();
    session.setItem(MANUAL_LEAVE_KEY, "s:w");
    expect(controller.decide(route)).toBe("no-intent");
    expect(session.getItem(MANUAL_LEAVE_KEY)).toBe("s:w");
    expect(controller.decide({ serverId: "s", channelId: "t", channelType: "text" })).toBe("not-voice");
    expect(session.getItem(MANUAL_LEAVE_KEY)).toBeNull();
  });
});
