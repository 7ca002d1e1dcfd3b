// The room of one join: its end reaches the connection once, an ending room
// disconnects even while the controller's clean-up hangs, and remote audio
// is played by marked elements that go with their tracks.
import { afterEach, describe, expect, it, vi } from "vitest";

type Handler = (...args: unknown[]) => void;

const rooms: FakeRoom[] = [];
class FakeRoom {
  handlers = new Map<string, Handler[]>();
  connectResult: Promise<void> = new Promise(() => {});
  disconnects = 0;
  constructor() {
    rooms.push(this);
  }
  on(name: string, fn: Handler) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), fn]);
    return this;
  }
  off() {
    return this;
  }
  emit(name: string, ...args: unknown[]) {
    for (const fn of this.handlers.get(name) ?? []) fn(...args);
  }
  connect() {
    return this.connectResult;
  }
  async disconnect() {
    this.disconnects++;
  }
}

let disposeHangs = false;
vi.mock("./livekitPort", () => ({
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

function session() {
  const connection = { onRoomConnected: vi.fn(), onRoomDisconnected: vi.fn(), getState: () => ({}) };
  const s = new VoiceRoomSession({
    connection: connection as never,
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

  it("disconnects the room at once when ended, even while the clean-up waits", async () => {
    disposeHangs = true;
    const { s, room } = session();
    s.connect();
    void s.disconnect();
    await vi.waitFor(() => {
      expect(room.disconnects).toBe(1);
      expect(document.querySelector("[data-vl-voice-audio]")).toBeNull();
    });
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
