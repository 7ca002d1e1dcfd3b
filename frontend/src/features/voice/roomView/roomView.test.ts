import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callerByPath, type PathCaller } from "../../../service/sentPaths";
import type { RoomParticipant, RoomPublication } from "../room/roomSurface";
import { applyRoomQuality, PolicyPoller, shownLevel, streamQualityLabel, typedPolicy } from "./quality";
import { startBrowserShare } from "./browserShare";
import { allowedPresets, initialPreset, planSummary, readPlan, screenCaptureOptions, screenPublishOptions, SCREEN_PRESETS } from "./screenPresets";
import { TelemetryLoop, telemetryRows } from "./telemetry";
import { buildTiles, connectionBadge, displayIdentity, gridShape, initials, keptFocus, tileMicMuted } from "./tiles";

function pub(source: string, kind = source === "microphone" ? "audio" : "video", extra: Partial<RoomPublication> = {}): RoomPublication {
  return { trackSid: `${source}-${Math.random()}`, source, kind, isMuted: false, track: { mediaStreamTrack: { readyState: "live" } as MediaStreamTrack }, ...extra };
}

function participant(identity: string, pubs: RoomPublication[] = [], extra: Partial<RoomParticipant> = {}): RoomParticipant {
  return { sid: `PA_${identity}`, identity, trackPublications: new Map(pubs.map((p) => [p.trackSid!, p])), ...extra };
}

describe("tiles", () => {
  it.each([
    { name: "a desktop sender lands as its owner's screen", people: [participant("me"), participant("u1"), participant("u1#screen#abc", [pub("screen_share")])], tiles: ["PA_me:avatar", "PA_u1:screen"] },
    { name: "a sender without its owner in the room shows only its screen", people: [participant("u2#screen#x", [pub("screen_share")])], tiles: ["PA_u2#screen#x:screen"] },
    { name: "a sender with no live track shows nothing", people: [participant("u2#screen#x")], tiles: [] },
    { name: "self-set attributes do not hide a participant", people: [participant("u3", [], { attributes: { native_screen_publish: "1" } })], tiles: ["PA_u3:avatar"] },
    { name: "self-set user ids do not move a tile to another user", people: [participant("u1"), participant("u4", [pub("camera")], { attributes: { user_id: "u1" }, metadata: '{"user_id":"u1"}' })], tiles: ["PA_u1:avatar", "PA_u4:camera"] },
    { name: "muted and ended tracks do not count", people: [participant("u5", [pub("camera", "video", { isMuted: true }), pub("screen_share", "video", { track: { mediaStreamTrack: { readyState: "ended" } as MediaStreamTrack } })])], tiles: ["PA_u5:avatar"] },
    { name: "screen and camera of one user are two tiles", people: [participant("u6", [pub("screen_share"), pub("camera")])], tiles: ["PA_u6:screen", "PA_u6:camera"] },
  ])("$name", ({ people, tiles }) => {
    expect(buildTiles(people, "PA_me", false).map((t) => t.key)).toEqual(tiles);
  });

  it("hides the own share preview only for the local display participant", () => {
    const people = [participant("me"), participant("me#screen#1", [pub("screen_share")]), participant("u1", [pub("screen_share")])];
    expect(buildTiles(people, "PA_me", true).map((t) => t.key)).toEqual(["PA_me:avatar", "PA_u1:screen"]);
  });

  it("drops the focus of a vanished tile, counts a remote without microphone as muted and badges a lasting poor link", () => {
    const tiles = buildTiles([participant("u1")], "PA_me", false);
    expect([keptFocus("PA_u1:avatar", tiles), keptFocus("PA_u2:screen", tiles)]).toEqual(["PA_u1:avatar", null]);
    const prefs = { micMuted: false, deafened: false };
    expect([tileMicMuted(participant("u1"), false, prefs), tileMicMuted(participant("me"), true, prefs), tileMicMuted(participant("u1", [pub("microphone")]), false, prefs)]).toEqual([true, false, false]);
    expect([connectionBadge("poor", 0, 3999), connectionBadge("poor", 0, 4000), connectionBadge("lost", 0, 9000)]).toEqual([null, "Плохое соединение", "Соединение потеряно"]);
  });

  it.each([
    [1, true, 1, 1],
    [2, true, 2, 1],
    [3, false, 2, 2],
    [5, false, 3, 2],
  ])("%i tiles (call %s) use %i columns and %i rows", (n, call, columns, rows) => {
    expect(gridShape(n, call)).toMatchObject({ columns, rows });
  });

  it("names from members by identity, avatars from metadata only as web addresses", () => {
    const members = { u1: { nickname: "Member One", avatar_url: "/avatars/1.png" } };
    expect(displayIdentity(participant("u1"), false, null, members)).toEqual({ name: "Member One", avatar: "/avatars/1.png" });
    expect(displayIdentity(participant("u9", [], { attributes: { user_id: "u1" } }), false, null, members).name).toBe("u9");
    expect(displayIdentity(participant("u2", [], { metadata: '{"nickname":"Zed","avatar_url":"javascript:alert(1)"}' }), false, null, {})).toEqual({ name: "Zed", avatar: "" });
    expect(displayIdentity(participant("u2", [], { metadata: "https://cdn.test/a.png" }), false, null, {}).avatar).toBe("https://cdn.test/a.png");
    expect(displayIdentity(participant("me"), true, { nickname: "Me" }, members).name).toBe("Me");
    expect([initials("Анна Мария Ли"), initials("bob"), initials("  ")]).toEqual(["АМ", "BO", "U"]);
  });
});

describe("quality policy", () => {
  it("receives remote screens at the policy's target, and at low in protected mode", () => {
    const setVideoQuality = vi.fn();
    const setPublishingQuality = vi.fn();
    const remote = participant("u1", [pub("screen_share", "video", { setVideoQuality }), pub("camera", "video", { setVideoQuality })]);
    const local = participant("me", [pub("screen_share", "video", { track: { setPublishingQuality } })]);
    const policy = typedPolicy({ sources: { screen: { server_target: "medium", published_max: "low" }, camera: { server_target: "bogus" } } });
    applyRoomQuality(local, [remote], { screen: "high", camera: "auto" }, policy, false);
    expect(setVideoQuality.mock.calls).toEqual([[1], [2]]);
    expect(setPublishingQuality).toHaveBeenLastCalledWith(1);
    applyRoomQuality(local, [remote], { screen: "high", camera: "auto" }, policy, true);
    expect(setVideoQuality.mock.calls.slice(2)).toEqual([[0], [0]]);
    expect(setPublishingQuality).toHaveBeenLastCalledWith(0);
    expect(shownLevel("auto", policy.screen)).toBe("low");
    expect(streamQualityLabel(true, true, { screen: "auto", camera: "auto" }, policy)).toBe("Экран · Среднее");
  });

  it("polls only while connected, visible and with video, and adopts only a changed policy", async () => {
    vi.useFakeTimers();
    const call = vi.fn<PathCaller>(async () => ({ sources: { screen: { server_target: "low" } } }));
    let visible = false;
    const onPolicy = vi.fn();
    const poller = new PolicyPoller(callerByPath(call), { serverId: "s 1", channelId: "c/1" }, { connected: () => true, visible: () => visible, hasVideo: () => true }, onPolicy, { setInterval: (f, ms) => setInterval(f, ms), clearInterval: (h) => clearInterval(h as number) });
    poller.start();
    expect(call).not.toHaveBeenCalled();
    visible = true;
    await vi.advanceTimersByTimeAsync(15000);
    await vi.advanceTimersByTimeAsync(15000);
    expect(call).toHaveBeenCalledWith("GET", "/livekit/policy?server_id=s%201&channel_id=c%2F1");
    expect(onPolicy).toHaveBeenCalledOnce();
    poller.stop();
    vi.useRealTimers();
  });
});

describe("telemetry", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("stays silent with unchanged rows at 12 and 24 s and sends again at 36 s", async () => {
    const call = vi.fn<PathCaller>(async () => ({}));
    const local = participant("me", [pub("camera", "video", { track: { dimensions: { width: 640, height: 360 }, getSenderStats: async () => [{ packetsLost: 1, packetsSent: 99, jitter: 0.004, roundTripTime: 0.05 }, { packetsLost: 3, packetsSent: 97 }] } })], { connectionQuality: "good", isSpeaking: true });
    const remote = participant("u1", [pub("screen_share")], { connectionQuality: "lost" });
    const loop = new TelemetryLoop(callerByPath(call), { serverId: "s1", channelId: "c1" }, { connected: () => true, visible: () => true, hasVideo: () => true }, () => telemetryRows(local, [remote], { camera: "auto", screen: "low" }, true), () => Date.now(), { setInterval: (f, ms) => setInterval(f, ms), clearInterval: (h) => clearInterval(h as number) });
    loop.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(call).toHaveBeenCalledTimes(2);
    expect(call.mock.calls[0][2]).toEqual({ server_id: "s1", channel_id: "c1", source: "camera", role: "publisher", connection_quality: "good", stream_state: "active", published_max_quality: "medium", viewport_visible: true, participant_count: 2, is_speaking: true, packet_loss_pct: 3, jitter_ms: 4, rtt_ms: 50 });
    expect(call.mock.calls[1][2]).toMatchObject({ source: "screen", role: "viewer", connection_quality: "poor", preferred_quality: "low" });
    await vi.advanceTimersByTimeAsync(24000);
    expect(call).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(12000);
    expect(call).toHaveBeenCalledTimes(4);
    loop.stop();
  });
});

describe("screen-share presets", () => {
  it("a free server offers Эконом and Базовое and starts with Базовое, also when a call asks for 720p60", () => {
    expect(allowedPresets(readPlan(undefined)).map((p) => p.label)).toEqual(["Эконом", "Базовое"]);
    expect(initialPreset(undefined, "free").label).toBe("Базовое");
    expect(initialPreset("720p60", readPlan("")).label).toBe("Базовое");
    expect(initialPreset("1080p60", readPlan("PLATINUM")).id).toBe("1080p60");
    expect(planSummary("pro")).toBe("Pro: до 1080p / 60 FPS. Доступно пресетов: 5.");
  });

  it.each([
    ["720p60", { width: 1280, height: 720, maxBitrate: 1_500_000, maxFramerate: 60 }, [180, 360]],
    ["1080p60", { width: 1920, height: 1080, maxBitrate: 2_500_000, maxFramerate: 60 }, [360, 720]],
    ["1440p30", { width: 2560, height: 1440, maxBitrate: 5_000_000, maxFramerate: 30 }, [360, 720]],
    ["360p30", { width: 640, height: 360, maxBitrate: 200_000, maxFramerate: 30 }, [180]],
  ])("%s publishes at its own frame rate", (id, encoding, layers) => {
    const preset = SCREEN_PRESETS.find((p) => p.id === id)!;
    const options = screenPublishOptions(preset);
    expect(options.screenShareEncoding).toEqual(encoding);
    expect(options.screenShareSimulcastLayers.map((l) => l.height)).toEqual(layers);
    expect(screenCaptureOptions(preset, false, false, "apps")).toMatchObject({ resolution: { frameRate: preset.fps }, contentHint: preset.fps === 60 ? "motion" : "detail" });
  });
});

describe("browser screen share", () => {
  it("falls back to the plain capture and says so; a refusal of both starts nothing", async () => {
    const preset = SCREEN_PRESETS.find((p) => p.id === "720p60")!;
    const patches: Record<string, unknown>[] = [];
    const attempts: unknown[] = [];
    const local = {
      setScreenShareEnabled: vi.fn(async (_on: boolean, capture?: unknown, _publish?: unknown) => {
        attempts.push(capture);
        if ((capture as Record<string, unknown>).selfBrowserSurface) throw new Error("TypeError");
      }),
    };
    expect(await startBrowserShare(local, preset, true, "screen", (p) => patches.push(p), "pro")).toEqual({ started: true, compatible: true });
    expect(attempts).toHaveLength(2);
    expect(local.setScreenShareEnabled.mock.calls[1][2]).toMatchObject({ screenShareEncoding: { maxFramerate: 60 } });
    expect(patches).toEqual([{ streamQualityLabel: "Трансляция запущена в совместимом режиме для этого браузера", screenPresetLabel: "720p / 60 FPS", serverPlan: "pro" }]);
    const refusing = { setScreenShareEnabled: async () => Promise.reject(new Error("NotAllowedError")) };
    expect(await startBrowserShare(refusing, preset, false, "apps", (p) => patches.push(p), "pro")).toEqual({ started: false, compatible: false });
    expect(patches).toHaveLength(1);
  });
});
