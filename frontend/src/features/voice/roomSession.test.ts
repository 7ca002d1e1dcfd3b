// The room of one join: its end reaches the connection once, an ending room
// disconnects even while the controller's clean-up hangs, and remote audio
// is played by marked elements that go with their tracks. The service's word
// that the user left meets the room's own end: a stopped room server is a
// lost connection, a removal is not.
import { afterEach, describe, expect, it, vi } from "vitest";

type Handler = (...args: unknown[]) => void;

const rooms: FakeRoom[] = [];
class FakeRoom {
  handlers = new Map<string, Handler[]>();
  connectResult: Promise<void> = new Promise(() => {});
  connects = 0;
  disconnects = 0;
  constructor() {
    rooms.push(this);
  }
  on(name: string, fn: Handler) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), fn]);
    return this;
  }
  off(name: string, fn: Handler) {
    this.handlers.set(name, (this.handlers.get(name) ?? []).filter((h) => h !== fn));
    return this;
  }
  emit(name: string, ...args: unknown[]) {
    for (const fn of this.handlers.get(name) ?? []) fn(...args);
  }
  connect() {
    this.connects++;
    return this.connectResult;
  }
  async disconnect() {
    this.disconnects++;
  }
}

let disposeHangs = false;
vi.mock("../../platform/livekit/livekitPort", () => ({
  Room: FakeRoom,
  RoomEvent: new Proxy({}, { get: (_t, name) => String(name) }),
  LogLevel: { warn: 3 },
  setLogLevel: () => {},
  AudioPresets: { speech: { maxBitrate: 24000 } },
  VideoPresets: { h720: { encoding: {} }, h180: {}, h360: {} },
}));
vi.mock("./room/mediaController", () => ({
  VoiceRoomController: class {
    start() {}
    dispose() {
      return disposeHangs ? new Promise(() => {}) : Promise.resolve();
    }
  },
}));
vi.mock("./room/bindings", () => ({ bindControllerEvents: () => () => {} }));

const { VoiceRoomSession } = await import("./VoiceRoomSession");
const { VoiceConnection, KICKED_TEXT, LOST_TEXT, REMOVAL_WAIT_MS } = await import("./connection/voiceConnection");
const { bindConnectionEvents } = await import("./connection/bindings");
const { PresenceFeed } = await import("./presence/presenceFeed");
const { VoiceRealtimeStore } = await import("./presence/realtimeStore");
const { callerByPath } = await import("../../service/sentPaths");

function session() {
  const connection = { onRoomOpened: vi.fn(), onRoomConnected: vi.fn(), onRoomDisconnected: vi.fn(), getState: () => ({}) };
  const s = new VoiceRoomSession({
    connection: connection as never,
    attempt: 1,
    kind: "server",
    url: "ws://127.0.0.1:1",
    token: "t",
    ice: { servers: async () => [], reset: () => {} },
    selfUserId: "u1",
  });
  return { s, connection, room: rooms[rooms.length - 1] };
}

afterEach(() => {
  for (const el of document.querySelectorAll("[data-vl-voice-audio]")) el.remove();
});

describe("voice room session", () => {
  it("reports a failed connect once, even when the client also reports the disconnect", async () => {
    const { s, connection, room } = session();
    room.connectResult = Promise.reject(new Error("refused"));
    s.connect();
    await vi.waitFor(() => expect(connection.onRoomDisconnected).toHaveBeenCalledTimes(1));
    room.emit("Disconnected", 3);
    expect(connection.onRoomDisconnected).toHaveBeenCalledTimes(1);
  });

  it("disconnects the room at once when ended, even while the clean-up waits, and never connects it afterwards", async () => {
    disposeHangs = true;
    const { s, room, connection } = session();
    s.connect();
    void s.disconnect();
    await vi.waitFor(() => {
      expect(room.disconnects).toBe(1);
      expect(document.querySelector("[data-vl-voice-audio]")).toBeNull();
      expect(connection.onRoomDisconnected).toHaveBeenCalledWith(undefined, 1);
    });
    await new Promise((r) => setTimeout(r, 10));
    expect(room.connects).toBe(0);
    // The ended room's own news no longer reaches the connection.
    room.emit("Connected");
    room.emit("Disconnected", 1);
    expect(connection.onRoomConnected).not.toHaveBeenCalled();
    expect(connection.onRoomDisconnected).toHaveBeenCalledTimes(1);
    disposeHangs = false;
  });

  it("plays subscribed remote audio through a marked element that leaves with its track", () => {
    const { s, room } = session();
    s.connect();
    const element = document.createElement("audio");
    const track = { kind: "audio", attach: () => element, detach: () => [element] };
    room.emit("TrackSubscribed", track);
    expect(document.querySelector("audio[data-vl-voice-media='1']")).toBe(element);
    room.emit("TrackUnsubscribed", track);
    expect(document.querySelector("audio[data-vl-voice-media]")).toBeNull();
    room.emit("TrackSubscribed", { kind: "video", attach: () => document.createElement("video") });
    expect(document.querySelector("[data-vl-voice-audio] video")).toBeNull();
  });
});

// Room disconnect reasons the room server sends with its leave.
const SERVER_SHUTDOWN = 3;
const PARTICIPANT_REMOVED = 4;
const SIGNAL_CLOSE = 5;

describe("own leave announced by the service against the room's own end", () => {
  // A page in channel c1 of server s1: the real connection, presence feed and
  // window bindings around the room double.
  async function connectedPage() {
    const tokens: string[] = [];
    const call = callerByPath(async (_method: string, path: string) => {
      if (path.endsWith("/livekit-token")) {
        tokens.push(path);
        return { url: "ws://127.0.0.1:7880", room: "voice_s1_c1", token: `T${tokens.length}` };
      }
      return [];
    });
    const session = new Map<string, string>();
    const connection = new VoiceConnection({
      call,
      isOnline: () => true,
      announce: () => {},
      page: { protocol: "http:", host: "127.0.0.1" },
      session: { getItem: (k) => session.get(k) ?? null, setItem: (k, v) => void session.set(k, v), removeItem: (k) => void session.delete(k) },
    });
    let frames: ((data: string) => void) | null = null;
    const feed = new PresenceFeed({
      call,
      subscribe: (_topic, handlers) => {
        frames = (data) => handlers.onMessage({ data, frame: JSON.parse(data) });
        return { readyState: 1, send: () => {}, close: () => {} };
      },
      store: new VoiceRealtimeStore(() => Date.now()),
      me: () => ({ id: "u1", nickname: "Me", avatarUrl: null }),
      members: () => ({}),
      isConnectedTo: (serverId, channelId) => connection.isConnectedTo(serverId, channelId),
      onList: () => {},
    });
    const unbind = bindConnectionEvents(connection);
    feed.start("s1");
    await connection.joinVoice("s1", "c1");
    const room = new VoiceRoomSession({ connection, attempt: connection.roomTarget().attempt, kind: "server", url: "ws://127.0.0.1:7880", token: "T1", ice: { servers: async () => [], reset: () => {} }, selfUserId: "u1" });
    const double = rooms[rooms.length - 1];
    room.connect();
    double.emit("ConnectionStateChanged", "connected");
    double.emit("Connected");
    await vi.advanceTimersByTimeAsync(500);
    expect(connection.getState().status).toBe("connected");
    tokens.length = 0;
    const ownLeave = () => frames!(JSON.stringify({ type: "voice.presence.updated", data: { server_id: "s1", channel_id: "c1", user_id: "u1", action: "leave" } }));
    const end = () => {
      feed.stop();
      unbind();
      connection.dispose();
    };
    return { connection, double, tokens, ownLeave, end };
  }

  afterEach(() => vi.useRealTimers());

  it.each([
    ["a stopped room server, its leave report first", [["leave"], ["room", SERVER_SHUTDOWN]], LOST_TEXT, true],
    ["a stopped room server, its disconnect first", [["room", SERVER_SHUTDOWN], ["leave"]], LOST_TEXT, true],
    ["a lost link the room gives up on", [["link", "reconnecting"], ["leave"], ["wait"], ["room", SIGNAL_CLOSE]], LOST_TEXT, true],
    ["a removal, announced first", [["leave"], ["room", PARTICIPANT_REMOVED]], KICKED_TEXT, false],
    ["a removal, the room's end first", [["room", PARTICIPANT_REMOVED], ["leave"]], KICKED_TEXT, false],
    ["a removal the room does not report", [["leave"], ["wait"]], KICKED_TEXT, false],
  ] as const)("%s", async (_name, steps, shown, retries) => {
    vi.useFakeTimers();
    const { connection, double, tokens, ownLeave, end } = await connectedPage();
    for (const [step, arg] of steps) {
      if (step === "leave") ownLeave();
      else if (step === "room") double.emit("Disconnected", arg);
      else if (step === "link") double.emit("ConnectionStateChanged", arg);
      else await vi.advanceTimersByTimeAsync(REMOVAL_WAIT_MS);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(connection.getState()).toMatchObject({ status: "error", lastError: shown, serverId: "s1", channelId: "c1" });
    await vi.advanceTimersByTimeAsync(REMOVAL_WAIT_MS + 2000);
    expect(tokens.length).toBe(retries ? 1 : 0);
    end();
  });

  it("a room that gets its link back stays in the call after the announced leave", async () => {
    vi.useFakeTimers();
    const { connection, double, tokens, ownLeave, end } = await connectedPage();
    double.emit("ConnectionStateChanged", "signalReconnecting");
    ownLeave();
    await vi.advanceTimersByTimeAsync(REMOVAL_WAIT_MS);
    double.emit("ConnectionStateChanged", "connected");
    await vi.advanceTimersByTimeAsync(REMOVAL_WAIT_MS * 2);
    expect(connection.getState()).toMatchObject({ status: "connected", lastError: null });
    expect(tokens).toEqual([]);
    end();
  });
});

const { followRooms } = await import("./roomFollower");
type Conn = import("./connection/voiceConnection").VoiceConnection;
const { VOICE_STATE_KEY } = await import("./connection/voiceEvents");

describe("rooms follow the connection's attempts", () => {
  // The page's connection with the provider's room follower over the room
  // double; the ICE list and each room's connect and disconnect are held
  // until the test lets them go.
  function page() {
    const tokens: string[] = [];
    const call = callerByPath(async (_method: string, path: string) => {
      if (path.endsWith("/livekit-token")) {
        tokens.push(path);
        return { url: "ws://127.0.0.1:7880", room: path, token: `T${tokens.length}` };
      }
      return [];
    });
    const store = new Map<string, string>();
    const announced: string[] = [];
    const connection = new VoiceConnection({
      call,
      isOnline: () => true,
      announce: (name) => announced.push(name),
      page: { protocol: "http:", host: "127.0.0.1" },
      session: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) },
    });
    let releaseIce: () => void = () => {};
    let iceHeld = false;
    const ice = {
      servers: () => (iceHeld ? new Promise<never[]>((r) => (releaseIce = () => r([]))) : Promise.resolve([])),
      reset: () => {},
    };
    const made: FakeRoom[] = [];
    const stop = followRooms(
      connection,
      (target) => {
        const s = new VoiceRoomSession({ connection, attempt: target.attempt, kind: "server", url: target.url, token: target.token, ice, selfUserId: "u1", endWaitMs: 1000 });
        made.push(rooms[rooms.length - 1]);
        return s;
      },
      () => {},
    );
    const settle = () => vi.advanceTimersByTimeAsync(0);
    // Joins a channel of s1 and lets its room connect.
    const connectedIn = async (channelId: string) => {
      await connection.joinVoice("s1", channelId);
      await settle();
      made[made.length - 1].emit("Connected");
      expect(connection.getState()).toMatchObject({ status: "connected", channelId });
      return made[made.length - 1];
    };
    return {
      connection, tokens, made, announced, store, stop, settle, connectedIn,
      holdIce: () => (iceHeld = true),
      releaseIce: () => releaseIce(),
    };
  }

  afterEach(() => vi.useRealTimers());

  it.each([
    ["a leave", (c: Conn): void => c.leaveVoice(), { status: "idle" }, 0],
    ["a switch to another channel", (c: Conn): void => void c.joinVoice("s1", "c2"), { status: "connecting", channelId: "c2" }, 1],
  ] as const)("%s while the ICE list is on its way connects no room of the old channel", async (_name, act, state, newRooms) => {
    vi.useFakeTimers();
    const p = page();
    p.holdIce();
    await p.connection.joinVoice("s1", "c1");
    await p.settle();
    expect(p.made).toHaveLength(1);
    act(p.connection);
    await p.settle();
    p.releaseIce();
    await p.settle();
    expect(p.made[0].connects).toBe(0);
    expect(p.made.length - 1).toBe(newRooms);
    expect(p.connection.getState()).toMatchObject(state);
    // The old room's news, if any came, changes nothing.
    p.made[0].emit("Connected");
    p.made[0].emit("Disconnected", SIGNAL_CLOSE);
    expect(p.connection.getState()).toMatchObject(state);
    p.stop();
  });

  it("an old room that ends late does not end the room of the next join", async () => {
    vi.useFakeTimers();
    const p = page();
    const a = await p.connectedIn("c1");
    let finishA: () => void = () => {};
    a.disconnect = () => new Promise<void>((r) => (finishA = () => r()));
    await p.connectedIn("c2");
    finishA();
    a.emit("Disconnected", 1);
    await p.settle();
    expect(p.connection.getState()).toMatchObject({ status: "connected", channelId: "c2" });
    p.stop();
  });

  it.each([
    ["its disconnect ends without a word from the client", async () => {}],
    ["its disconnect never ends", () => new Promise<void>(() => {})],
  ])("a leave while the room is connecting ends in idle: %s", async (_name, disconnect) => {
    vi.useFakeTimers();
    const p = page();
    await p.connection.joinVoice("s1", "c1");
    await p.settle();
    p.made[0].disconnect = disconnect;
    await p.settle();
    expect(p.made[0].connects).toBe(1);
    p.connection.leaveVoice();
    await vi.advanceTimersByTimeAsync(1000);
    expect(p.connection.getState().status).toBe("idle");
    await vi.advanceTimersByTimeAsync(10000);
    expect(p.tokens).toHaveLength(1);
    p.stop();
  });

  it("a leave between the token answer and the room's making ends in idle at once", async () => {
    vi.useFakeTimers();
    const p = page();
    await p.connection.joinVoice("s1", "c1");
    p.connection.leaveVoice();
    expect(p.connection.getState().status).toBe("idle");
    await p.settle();
    expect(p.made).toHaveLength(0);
    p.stop();
  });

  it("after a sign-out the connection does nothing more, whatever its room reports", async () => {
    vi.useFakeTimers();
    const p = page();
    await p.connectedIn("c1");
    const written = p.store.get(VOICE_STATE_KEY);
    p.announced.length = 0;
    // The provider goes: the connection first, then its room, whose client
    // reports the end as the page tears down.
    p.connection.dispose();
    p.made[0].emit("Disconnected", SIGNAL_CLOSE);
    p.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(p.tokens).toHaveLength(1);
    expect(p.announced).toEqual([]);
    expect(p.store.get(VOICE_STATE_KEY)).toBe(written);
    expect(p.made[0].disconnects).toBe(1);
  });
});

describe("playback above 100 %", () => {
  it("sends the routed sound to the chosen speaker, also one chosen during the call", async () => {
    const { playbackRouter } = await import("./VoiceRoomSession");
    const sinks: string[] = [];
    const node = () => ({ connect: (next: unknown) => next, disconnect: () => {}, gain: { value: 1 } });
    const context = {
      state: "running",
      destination: {},
      resume: async () => {},
      close: async () => {},
      createGain: node,
      createMediaStreamSource: node,
      setSinkId: async (id: string) => void sinks.push(id),
    };
    const router = playbackRouter(() => context as never, () => ({}) as MediaStream);
    const track = { mediaStreamTrack: {} };
    router.route(track, 1.5, "default");
    router.route(track, 1.5, "spk-2");
    router.route(track, 1.6, "spk-2");
    router.route(track, 1.5, "default");
    expect(sinks).toEqual(["spk-2", ""]);
  });
});
