import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readVoicePrefs, updateVoicePrefs } from "../../../service/voice/voicePrefs";
import { createDeviceMenuModel, currentChoiceLabel, menuPlacement } from "./deviceMenu";
import { createAskOnce, deviceOptions, probePermission } from "./devices";
import type { DeviceEnvironment } from "./environment";
import { fakeAudioContext } from "./fakeAudioContext";
import { createIceCache, fallbackIceServers } from "./ice";
import { isTypingTarget, outputSelectionSupported } from "./playback";
import { createTonePlayer } from "../../../lib/tones";
import { panelActions, panelDisplayName, panelInitials, soundTogglePatch, statusEntry } from "./userPanel";

const CHROME = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";

function device(kind: MediaDeviceKind, deviceId: string, label = "", groupId = "g"): MediaDeviceInfo {
  return { kind, deviceId, label, groupId, toJSON: () => ({}) } as MediaDeviceInfo;
}

function env(over: Partial<DeviceEnvironment> = {}, devices: MediaDeviceInfo[] = []): DeviceEnvironment {
  return {
    enumerateDevices: async () => devices,
    getUserMedia: async () => ({ getTracks: () => [] }) as unknown as MediaStream,
    userAgent: CHROME,
    pageProtocol: "https:",
    pageHostName: "app.example",
    elementSinkSupported: true,
    isDesktopShell: () => false,
    ...over,
  };
}

describe("ICE servers", () => {
  const STUN_ONLY = [{ urls: ["stun:app.example:3478", "stun:stun.l.google.com:19302"] }];

  it("caches a served list until less than 30 s of life remain, with one fetch in flight", async () => {
    let now = 1_000_000;
    const get = vi.fn(async () => ({ iceServers: [{ urls: "turn:t.example", username: " u ", credential: "" }, { urls: [] }], ttlSeconds: 60 }));
    const cache = createIceCache({ get, now: () => now, pageHostName: () => "app.example" });
    const [a, b] = await Promise.all([cache.servers(), cache.servers()]);
    expect(get).toHaveBeenCalledTimes(1);
    expect(a).toEqual([{ urls: ["turn:t.example"], username: "u" }]);
    expect(b).toBe(a);
    now += 29_000; // 31 s left
    await cache.servers();
    expect(get).toHaveBeenCalledTimes(1);
    now += 11_000; // 20 s left
    await cache.servers();
    expect(get).toHaveBeenCalledTimes(2);
    cache.reset();
    await cache.servers();
    expect(get).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["entries without URLs", async () => ({ iceServers: [{ urls: [] }, { username: "x" }], ttlSeconds: 600 })],
    ["a failed request", async () => Promise.reject(new Error("offline"))],
    ["an answer of another shape", async () => "nope"],
  ])("falls back to STUN on %s and caches nothing", async (_name, answer) => {
    const get = vi.fn(answer);
    const cache = createIceCache({ get, pageHostName: () => "app.example" });
    expect(await cache.servers()).toEqual(STUN_ONLY);
    await cache.servers();
    expect(get).toHaveBeenCalledTimes(2);
  });

  it("reads the expiry from expiresAt, else ttlSeconds, else five minutes", async () => {
    const now = Date.parse("2026-01-01T00:00:00Z");
    for (const [answer, life] of [
      [{ expiresAt: "2026-01-01T00:00:40Z", ttlSeconds: 999 }, 40_000],
      [{ expiresAt: "garbage", ttlSeconds: 45 }, 45_000],
      [{ ttlSeconds: 0 }, 300_000],
    ] as const) {
      let t = now;
      const get = vi.fn(async () => ({ iceServers: [{ urls: "stun:s" }], ...answer }));
      const cache = createIceCache({ get, now: () => t });
      await cache.servers();
      t = now + life - 30_001;
      await cache.servers();
      expect(get).toHaveBeenCalledTimes(1);
      t = now + life - 30_000;
      await cache.servers();
      expect(get).toHaveBeenCalledTimes(2);
    }
  });

  it("builds TURN fallback URLs only from configured settings", () => {
    expect(fallbackIceServers({}, "")).toEqual([{ urls: ["stun:localhost:3478", "stun:stun.l.google.com:19302"] }]);
    expect(fallbackIceServers({ turnHost: "turn.example", turnUsername: "u", turnCredential: "c", turnTls: "1" }, "page")).toEqual([
      {
        urls: [
          "stun:turn.example:3478",
          "stun:stun.l.google.com:19302",
          "turn:turn.example:3478?transport=udp",
          "turn:turn.example:3478?transport=tcp",
          "turn:turn.example:3478",
          "turns:turn.example:5349?transport=tcp",
        ],
        username: "u",
        credential: "c",
      },
    ]);
  });
});

describe("output selection and typing targets", () => {
  it.each([
    ["https page in Chrome", {}, true],
    ["http page from localhost", { pageProtocol: "http:", pageHostName: "localhost" }, true],
    ["http page from 127.0.0.1, even where the engine holds it secure", { pageProtocol: "http:", pageHostName: "127.0.0.1", secureContext: true }, false],
    ["desktop program scheme, which the engine holds secure", { pageProtocol: "vlshell:", pageHostName: "app", secureContext: true }, true],
    ["a scheme the engine does not hold secure", { pageProtocol: "vlshell:", pageHostName: "app", secureContext: false }, false],
    ["Firefox", { userAgent: "Mozilla/5.0 Gecko/20100101 Firefox/120.0" }, false],
    ["SeaMonkey", { userAgent: "Mozilla/5.0 Gecko Firefox/60.0 SeaMonkey/2.53" }, true],
    ["no setSinkId", { elementSinkSupported: false }, false],
  ])("%s: %s", (_name, over, expected) => {
    expect(outputSelectionSupported(env(over))).toBe(expected);
  });

  it("knows typing targets", () => {
    const div = document.createElement("div");
    div.contentEditable = "true";
    Object.defineProperty(div, "isContentEditable", { value: true });
    expect([document.createElement("input"), document.createElement("textarea"), document.createElement("select"), div].every(isTypingTarget)).toBe(true);
    expect(isTypingTarget(document.createElement("button"))).toBe(false);
    expect(isTypingTarget(null)).toBe(false);
  });
});

describe("device lists and permissions", () => {
  it("dedupes by kind and trimmed id and leads with the default entry", () => {
    const options = deviceOptions(
      [device("audioinput", "a", "Mic A"), device("audioinput", " a ", "dup"), device("audioinput", "b")],
      "Системный микрофон",
    );
    expect(options).toEqual([
      { value: "default", label: "Системный микрофон" },
      { value: "a", label: "Mic A" },
      { value: "b", label: "Системный микрофон" },
    ]);
    expect(deviceOptions([device("audiooutput", "default", "Speakers")], "Системный вывод")).toEqual([{ value: "default", label: "Speakers" }]);
  });

  it.each([
    ["no enumeration", "audioinput", { enumerateDevices: undefined }, [], "unsupported", "Этот браузер не поддерживает выбор микрофона."],
    ["output, no selection, browser", "audiooutput", { pageProtocol: "http:" }, [], "unsupported", "Выбор устройства вывода здесь недоступен."],
    ["output, no selection, shell, labels", "audiooutput", { pageProtocol: "vlshell:", isDesktopShell: () => true }, [device("audiooutput", "o", "Out")], "ready", "Звук выводится через системное устройство по умолчанию."],
    ["input, permission denied", "audioinput", { queryPermission: async () => ({ state: "denied" }) }, [], "denied", "Доступ к микрофону не разрешён."],
    ["input, permission granted", "audioinput", { queryPermission: async () => ({ state: "granted" }) }, [], "ready", "Доступ к микрофону уже разрешён."],
    ["input, query throws, labels", "audioinput", { queryPermission: () => Promise.reject(new Error("x")) }, [device("audioinput", "a", "Mic")], "ready", "Доступ к микрофону уже разрешён."],
    ["output, labels", "audiooutput", {}, [device("audiooutput", "o", "Out")], "ready", "Список устройств вывода уже доступен."],
    ["output, no labels", "audiooutput", {}, [device("audiooutput", "o")], "prompt", "Разрешите доступ к аудиоустройствам, чтобы выбрать устройство вывода."],
    ["input, enumeration fails", "audioinput", { enumerateDevices: () => Promise.reject(new Error("x")) }, [], "prompt", "Нужен доступ к микрофону, чтобы открыть список входа."],
  ] as const)("%s", async (_n, kind, over, devices, state, message) => {
    expect(await probePermission(env(over as Partial<DeviceEnvironment>, [...devices]), kind)).toEqual({ state, message });
  });

  it("asks once per kind, and only inside the desktop shell", async () => {
    const getUserMedia = vi.fn(async () => ({ getTracks: () => [{ stop: vi.fn() }] }) as unknown as MediaStream);
    const askShell = createAskOnce(env({ getUserMedia, isDesktopShell: () => true }, [device("audioinput", "a")]));
    expect(await askShell("audioinput")).toBe(true);
    expect(await askShell("audioinput")).toBe(false);
    expect(await askShell("videoinput")).toBe(false);
    expect(getUserMedia).toHaveBeenCalledTimes(1);
    const askBrowser = createAskOnce(env({ getUserMedia }, [device("audioinput", "a")]));
    expect(await askBrowser("audioinput")).toBe(false);
    expect(getUserMedia).toHaveBeenCalledTimes(1);
  });
});

describe("device menu", () => {
  beforeEach(() => window.localStorage.clear());

  it("in the shell, the first opening without access asks once and lists; the second does not ask again", async () => {
    let granted = false;
    const getUserMedia = vi.fn(async () => {
      granted = true;
      return { getTracks: () => [] } as unknown as MediaStream;
    });
    const e = env({
      getUserMedia,
      isDesktopShell: () => true,
      enumerateDevices: async () => [device("audioinput", "a", granted ? "Mic A" : "")],
    });
    const askOnce = createAskOnce(e);
    const menu = createDeviceMenuModel({ env: e, askOnce, kind: "audioinput", prefKey: "microphoneId", defaultLabel: "Системный микрофон", onDevicesChanged: () => () => {} });
    await menu.refresh(false);
    expect(menu.state().permission?.state).toBe("prompt");
    expect(getUserMedia).not.toHaveBeenCalled();
    await menu.setOpen(true);
    expect(menu.state().permission?.state).toBe("ready");
    expect(menu.state().options.map((o) => o.label)).toEqual(["Системный микрофон", "Mic A"]);
    granted = false;
    await menu.setOpen(false);
    await menu.setOpen(true);
    expect(getUserMedia).toHaveBeenCalledTimes(1);
    expect(menu.state().options).toEqual([]);
  });

  it("a refused access request on a prompting probe reads as denied; choosing writes the preference", async () => {
    const e = env({ getUserMedia: () => Promise.reject(new Error("no")) }, [device("audiooutput", "o")]);
    const menu = createDeviceMenuModel({ env: e, askOnce: async () => false, kind: "audiooutput", prefKey: "speakerId", defaultLabel: "Системный вывод", onDevicesChanged: () => () => {} });
    await menu.requestAccess();
    expect(menu.state().permission).toEqual({ state: "denied", message: "Доступ к устройствам вывода не разрешён." });
    expect(menu.state().asking).toBe(false);
    menu.choose("spk-2");
    expect(readVoicePrefs().speakerId).toBe("spk-2");
    expect(menu.state().open).toBe(false);
  });

  it.each([
    ["a later refresh", (menu: ReturnType<typeof createDeviceMenuModel>) => menu.refresh(false)],
    ["an access request", (menu: ReturnType<typeof createDeviceMenuModel>) => menu.requestAccess()],
  ])("an older refresh landing after %s that found access does not undo it", async (_name, later) => {
    // The first enumeration (before access) answers last, without labels.
    let answerFirst: (devices: MediaDeviceInfo[]) => void = () => {};
    let calls = 0;
    const e = env({
      enumerateDevices: () => (++calls === 1 ? new Promise((resolve) => (answerFirst = resolve)) : Promise.resolve([device("audioinput", "a", "Mic A")])),
    });
    const menu = createDeviceMenuModel({ env: e, askOnce: async () => false, kind: "audioinput", prefKey: "microphoneId", defaultLabel: "Системный микрофон", onDevicesChanged: () => () => {} });
    const first = menu.refresh(false);
    await later(menu);
    expect(menu.state().permission?.state).toBe("ready");
    answerFirst([device("audioinput", "a", "")]);
    await first;
    expect(menu.state().permission?.state).toBe("ready");
    expect(menu.state().options.map((o) => o.label)).toEqual(["Системный микрофон", "Mic A"]);
  });

  it("labels the current choice and places the menu inside the window", () => {
    const options = [{ value: "default", label: "Системный вывод" }, { value: "o", label: "Out" }];
    expect(currentChoiceLabel(options, "o", "x")).toBe("Out");
    expect(currentChoiceLabel(options, "gone", "x")).toBe("Системный вывод");
    expect(menuPlacement({ left: 5, right: 40, top: 100 }, { width: 1000, height: 800 }, "left")).toEqual({ left: 12, width: 288, bottomAt: 92, maxHeight: 220 });
    expect(menuPlacement({ left: 900, right: 990, top: 600 }, { width: 1000, height: 800 }, "right")).toEqual({ left: 700, width: 288, bottomAt: 592, maxHeight: 580 });
    expect(menuPlacement({ left: 100, right: 120, top: 4 }, { width: 200, height: 800 }, "left").width).toBe(220);
  });
});

describe("tones", () => {
  afterEach(() => vi.useRealTimers());

  const fakeContext = () => fakeAudioContext({ state: "suspended", currentTime: 2 });

  it("schedules the voice-join notes, closes the context after the tail, and skips a repeat within 1.4 s", () => {
    vi.useFakeTimers();
    const made: ReturnType<typeof fakeContext>[] = [];
    const player = createTonePlayer({
      createContext: () => {
        const f = fakeContext();
        made.push(f);
        return f.ctx as unknown as AudioContext;
      },
      now: () => Date.now(),
    });
    expect(player.play("voice-join")).toBe(true);
    const { ctx, oscillators, gains } = made[0];
    expect(ctx.resume).toHaveBeenCalled();
    expect(gains[0].gain.value).toBe(0.085);
    expect(oscillators.map((o) => o.type)).toEqual(["triangle", "sine"]);
    expect(oscillators[0].frequency.setValueAtTime).toHaveBeenCalledWith(659.25, 2.01);
    expect(oscillators[1].start.mock.calls[0][0]).toBeCloseTo(2.12);
    expect(oscillators[1].stop.mock.calls[0][0]).toBeCloseTo(2.31);
    expect(gains[1].gain.linearRampToValueAtTime.mock.calls[0][0]).toBe(1);
    // The last note ends 0.27 s after the start: close after 410 ms.
    vi.advanceTimersByTime(409);
    expect(ctx.close).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(ctx.close).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(980); // 1.39 s after the first
    expect(player.play("voice-join")).toBe(false);
    expect(player.play("dm-notification")).toBe(true);
    vi.advanceTimersByTime(10);
    expect(player.play("voice-join")).toBe(true);
    expect(made).toHaveLength(3);
  });

  it("closes the context at once when scheduling fails", () => {
    const f = fakeContext();
    const ctx = { ...f.ctx, createOscillator: () => { throw new Error("gone"); } };
    const player = createTonePlayer({ createContext: () => ctx as unknown as AudioContext, setTimer: vi.fn() });
    expect(player.play("dm-notification")).toBe(false);
    expect(ctx.close).toHaveBeenCalledTimes(1);
  });
});

describe("user panel", () => {
  it("names the user and their initials", () => {
    expect(panelDisplayName({ nickname: "", username: null, email: "anna.k@mail.example" })).toBe("anna.k");
    expect(panelDisplayName(null)).toBe("user");
    expect([panelInitials("Анна Петрова"), panelInitials("bob"), panelInitials("  ")]).toEqual(["АП", "BO", "U"]);
    expect(statusEntry("in voice")).toEqual({ value: "online", label: "В сети" });
  });

  it("outside a call the sound button deafens and mutes, and undeafening leaves the microphone muted", () => {
    window.localStorage.clear();
    const raise = vi.fn();
    const actions = panelActions({
      raise,
      navigate: vi.fn(),
      currentPath: () => "/friends",
      currentQuery: () => "",
      sessionSet: vi.fn(),
      updatePrefs: (patch) => void updateVoicePrefs(patch),
      setTimer: vi.fn(),
    });
    expect(readVoicePrefs().micMuted).toBe(false);
    actions.toggleSound(false, readVoicePrefs());
    expect(readVoicePrefs()).toMatchObject({ deafened: true, micMuted: true });
    actions.toggleSound(false, readVoicePrefs());
    expect(readVoicePrefs()).toMatchObject({ deafened: false, micMuted: true });
    actions.toggleMicrophone(false, { micMuted: true, deafened: true });
    expect(readVoicePrefs()).toMatchObject({ deafened: false, micMuted: false });
    actions.toggleSound(true, readVoicePrefs());
    expect(raise).toHaveBeenCalledWith("voiceDeafenToggle");
    expect(soundTogglePatch({ micMuted: false, deafened: true })).toEqual({ deafened: false, micMuted: false });
  });

  it("opens the voice route before asking for the screen picker, and stores the return path for settings", () => {
    vi.useFakeTimers();
    const raise = vi.fn();
    const navigate = vi.fn();
    const sessionSet = vi.fn();
    const actions = panelActions({
      raise,
      navigate,
      currentPath: () => "/friends",
      currentQuery: () => "?tab=all",
      sessionSet,
      updatePrefs: vi.fn(),
      setTimer: (cb, ms) => setTimeout(cb, ms),
    });
    actions.screen(false, "/hub/1/channel/2");
    expect(navigate).toHaveBeenCalledWith("/hub/1/channel/2");
    expect(raise).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(raise).toHaveBeenCalledWith("voiceScreenOpen");
    actions.openSettings();
    expect(sessionSet).toHaveBeenCalledWith("vl:returnTo", "/friends?tab=all");
    expect(navigate).toHaveBeenLastCalledWith("/settings", { from: "/friends?tab=all" });
    vi.useRealTimers();
  });
});
