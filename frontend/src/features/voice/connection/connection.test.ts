import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bindConnectionEvents } from "./bindings";
import { voiceRoomOptions } from "./roomOptions";
import { answerIncoming, answerInChat, callEndedOnThread, chatCallShown, pressCallButton, ROOM_LEAVE_WAIT_MS, type CallDeps } from "./calls";
import { callerByPath, type PathCaller } from "../../../service/sentPaths";
import { MANUAL_LEAVE_KEY, VOICE_STATE_KEY } from "./voiceEvents";
import { serviceLiveKitUrl } from "./liveKitUrl";
import { IDLE_STATE, JOINED_ELSEWHERE_TEXT, REMOVAL_WAIT_MS, VoiceConnection, type ConnectionDeps, type VoiceState } from "./voiceConnection";
import { pageEventNames } from "../../../service/pageEvents";

function memoryStore() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: (k: string) => void map.delete(k), map };
}

function setup(call: PathCaller, extra: Partial<ConnectionDeps> = {}) {
  const session = memoryStore();
  const events: [string, unknown][] = [];
  let online = true;
  const connection = new VoiceConnection({
    call: callerByPath(call),
    session,
    isOnline: () => online,
    announce: (name, detail) => events.push([name, detail]),
    page: { protocol: "http:", host: "app.test" },
    readPrefs: () => ({ micMuted: false, deafened: false, camEnabled: false }),
    ...extra,
  });
  return { connection, session, events, setOnline: (v: boolean) => (online = v) };
}

const tokenAnswer = { url: "ws://lk.test:7880/rtc", room: "r1", token: "T" };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("voice connection", () => {
  it("retries a connection failure after 2, 4, 8, 15 and 15 s; offline rounds do not count", async () => {
    const call = vi.fn<PathCaller>(async () => {
      throw new Error("network error");
    });
    const { connection, setOnline } = setup(call);
    await connection.joinVoice("s1", "c1", { serverName: "S", channelName: "C" });
    expect(connection.getState()).toMatchObject({ status: "error", lastError: "network error" });
    expect(connection.retryPending()).toBe(true);
    const joinsAfter = async (ms: number) => {
      const before = call.mock.calls.length;
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(call.mock.calls.length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      return call.mock.calls.length - before;
    };
    expect(await joinsAfter(2000)).toBe(1);
    expect(await joinsAfter(4000)).toBe(1);
    setOnline(false);
    expect(await joinsAfter(8000)).toBe(0);
    setOnline(true);
    expect(await joinsAfter(8000)).toBe(1);
    expect(await joinsAfter(15000)).toBe(1);
    expect(await joinsAfter(15000)).toBe(1);
    expect(connection.getState()).toMatchObject({ serverName: "S", channelName: "C" });
  });

  it("does not retry after a manual leave, a non-connection error or a removal", async () => {
    const call = vi.fn<PathCaller>(async () => {
      throw new Error("forbidden");
    });
    const { connection, session } = setup(call);
    await connection.joinVoice("s1", "c1");
    await vi.advanceTimersByTimeAsync(60000);
    expect(call).toHaveBeenCalledTimes(1);

    const ok = setup(vi.fn<PathCaller>(async () => tokenAnswer));
    await ok.connection.joinVoice("s1", "c1");
    ok.connection.onRoomConnected();
    ok.connection.onRoomDisconnected(4);
    expect(ok.connection.getState()).toMatchObject({ status: "error", lastError: "Вас отключили от разговора администратором", serverId: "s1", token: null });
    await vi.advanceTimersByTimeAsync(60000);
    expect(ok.connection.getState().status).toBe("error");

    ok.connection.leaveVoice();
    expect(ok.session.getItem(MANUAL_LEAVE_KEY)).toBe("s1:c1");
    expect(session.getItem(MANUAL_LEAVE_KEY)).toBeNull();
  });

  it.each([
    ["a removal", 4, "Вас отключили от разговора администратором"],
    ["the same user joining the room from elsewhere", 2, JOINED_ELSEWHERE_TEXT],
  ])("a room ended by %s shows it and is not retried", async (_name, reason, shown) => {
    const call = vi.fn<PathCaller>(async () => tokenAnswer);
    const { connection } = setup(call);
    await connection.joinVoice("s1", "c1");
    connection.onRoomConnected();
    connection.onRoomDisconnected(reason);
    expect(connection.getState()).toMatchObject({ status: "error", lastError: shown, serverId: "s1", token: null });
    expect(connection.retryPending()).toBe(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(call).toHaveBeenCalledTimes(1);
  });

  it("drops a token answer of an older join and normalises the address", async () => {
    let resolveFirst: (v: unknown) => void = () => {};
    const call = vi.fn<PathCaller>((_m, path) =>
      path.includes("/c1/") ? new Promise((r) => (resolveFirst = r)) : Promise.resolve({ url: "https://lk.test/x", room: "r2", token: "T2" }),
    );
    const logs = [vi.spyOn(console, "log"), vi.spyOn(console, "info"), vi.spyOn(console, "warn"), vi.spyOn(console, "error"), vi.spyOn(console, "debug")];
    const { connection, session, events } = setup(call);
    const first = connection.joinVoice("s1", "c1");
    await connection.joinVoice("s1", "c2");
    resolveFirst(tokenAnswer);
    await first;
    expect(connection.getState()).toMatchObject({ channelId: "c2", roomName: "r2", url: "wss://lk.test" });
    expect(events.filter(([n]) => n === "voicePresenceLocal").map(([, d]) => d)).toEqual([{ action: "leave", serverId: "s1", channelId: "c1" }]);
    expect(JSON.parse(session.getItem(VOICE_STATE_KEY)!)).toMatchObject({ token: "T2" });
    connection.onRoomDisconnected();
    expect(connection.getState().status).toBe("error");
    const pending = connection.joinVoice("s1", "c3");
    connection.leaveVoice();
    expect(connection.getState().status).toBe("idle");
    await pending;
    expect(connection.getState()).toMatchObject({ status: "idle", token: null });
    for (const spy of logs) {
      expect(JSON.stringify(spy.mock.calls)).not.toContain("T2");
      spy.mockRestore();
    }
  });

  it.each([
    ["http:", "ws://lk.test:7880/rtc", "ws://lk.test:7880"],
    ["https:", "ws://127.0.0.1:7880", "wss://page.test"],
    ["https:", "wss://lk.test:443/a", "wss://lk.test"],
    ["http:", "https://lk.test:8443/a", "wss://lk.test:8443"],
    ["http:", "lk.test:9000/path", "ws://lk.test:9000"],
    ["http:", "https://lk.test/rtc?x=1", "wss://lk.test"],
    ["vlshell:", "ws://127.0.0.1:7880/", "wss://127.0.0.1:7880"],
    ["http:", "localhost:7881", "ws://localhost:7881"],
    ["http:", "not a url", "not a url"],
    ["https:", "", ""],
  ])("on a %s page %s connects to %s", (protocol, raw, expected) => {
    expect(serviceLiveKitUrl(raw, { protocol, host: "page.test" })).toBe(expected);
  });

  it("hears leave requests and the browser's online event from the window", async () => {
    const call = vi.fn<PathCaller>(async () => {
      throw new Error("timeout");
    });
    const { connection, setOnline } = setup(call);
    const unbind = bindConnectionEvents(connection);
    setOnline(false);
    await connection.joinVoice("s1", "c1");
    await vi.advanceTimersByTimeAsync(2000);
    expect(call).toHaveBeenCalledTimes(1);
    setOnline(true);
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(2000);
    expect(call).toHaveBeenCalledTimes(2);
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceLeave, { detail: { serverId: "s1", channelId: "c1" } }));
    expect(connection.getState().status).toBe("idle");
    unbind();
    expect(voiceRoomOptions("dm").publishDefaults.audioPreset.maxBitrate).toBe(98000);
    expect(voiceRoomOptions("server").publishDefaults.audioPreset.maxBitrate).toBe(24000);
  });

  it("a kicked leave shows the removal and any other leave of this channel ends in idle", async () => {
    const { connection } = setup(vi.fn<PathCaller>(async () => tokenAnswer));
    await connection.joinVoice("s1", "c1");
    connection.onRoomConnected();
    connection.handleLeaveRequest({ serverId: "s1", channelId: "other", reason: "kicked" });
    expect(connection.getState().status).toBe("connected");
    connection.handleLeaveRequest({ serverId: "s1", channelId: "c1", reason: "kicked" });
    // The room stays in the channel through the wait: a removal, and the
    // room's end the page then makes keeps it on screen.
    await vi.advanceTimersByTimeAsync(REMOVAL_WAIT_MS - 1);
    expect(connection.getState().status).toBe("connected");
    await vi.advanceTimersByTimeAsync(1);
    connection.onRoomDisconnected();
    expect(connection.getState()).toMatchObject({ status: "error", lastError: "Вас отключили от разговора администратором" });
    await connection.joinVoice("s1", "c1");
    connection.handleLeaveRequest({ serverId: "s1", channelId: "c1", reason: "deleted" });
    expect(connection.getState().status).toBe("idle");
  });
});

describe("direct calls", () => {
  function callDeps(call: PathCaller, connection: VoiceConnection) {
    const shown: string[] = [];
    const deps: CallDeps = {
      call: callerByPath(call),
      connection,
      readPrefs: () => ({ micMuted: true, deafened: false, camEnabled: false }),
      patchVoiceUi: vi.fn(),
      clearIncoming: vi.fn(),
      navigate: vi.fn(),
      showError: (m) => shown.push(m),
    };
    return { deps, shown };
  }

  it.each([
    [{ profile: { privacy_call_scope: "none" }, is_friend: true }, "Этот пользователь отключил входящие личные звонки."],
    [{ profile: { privacy_call_scope: "friends" }, is_friend: false }, "Этот пользователь принимает звонки только от друзей."],
    [{ profile: { privacy_call_scope: "friends" }, is_friend: true }, null],
    [{ profile: {} }, null],
  ])("profile %j refuses with %s", async (profile, refusal) => {
    const call = vi.fn<PathCaller>(async (method, path) => (path.startsWith("/users/") ? profile : method === "POST" && path.endsWith("livekit-token") ? tokenAnswer : {}));
    const { connection } = setup(call);
    const { deps, shown } = callDeps(call, connection);
    await pressCallButton(deps, "t1", { id: "u2", nickname: "Bob" });
    expect(shown).toEqual(refusal ? [refusal] : []);
    expect(call.mock.calls.some(([, p]) => p === "/dm/t1/call/start")).toBe(!refusal);
    if (!refusal) expect(connection.getState()).toMatchObject({ kind: "dm", threadId: "t1", channelName: "Bob", serverName: "Личный звонок" });
  });

  it("answering while in another call ends that call on the service before joining", async () => {
    const order: string[] = [];
    const call = vi.fn<PathCaller>(async (_m, path) => {
      order.push(path);
      return path.startsWith("/users/") ? {} : tokenAnswer;
    });
    const { connection } = setup(call);
    await connection.joinDmCall("t1", { peerId: "u1" });
    connection.onRoomConnected();
    order.length = 0;
    const { deps } = callDeps(call, connection);
    await answerIncoming(deps, { threadId: "t2", peer: { id: "u2", nickname: "Eve" } });
    expect(order).toEqual(["/dm/t1/call/end", "/users/u2", "/dm/t2/livekit-token"]);
    expect(deps.navigate).toHaveBeenCalledWith("/dm/u2");
    expect(deps.patchVoiceUi).toHaveBeenCalledWith({ micMuted: true, deafened: false, camEnabled: false, screenEnabled: false });
    expect(connection.getState()).toMatchObject({ threadId: "t2", status: "connecting" });
  });
});

describe("a call's end on the service", () => {
  it("joining a server channel from a call ends the call", async () => {
    const call = vi.fn<PathCaller>(async () => tokenAnswer);
    const { connection } = setup(call);
    await connection.joinDmCall("t1", { peerId: "u1" });
    connection.onRoomConnected();
    call.mockClear();
    await connection.joinVoice("s1", "c1");
    await vi.advanceTimersByTimeAsync(0);
    expect(call.mock.calls.map(([m, p]) => `${m} ${p}`)).toEqual(["POST /dm/t1/call/end", "POST /servers/s1/channels/c1/livekit-token"]);
  });

  it.each([
    ["hanging up", (connection: VoiceConnection) => connection.leaveVoice()],
    ["joining a server channel", (connection: VoiceConnection) => void connection.joinVoice("s1", "c1")],
    ["calling someone else", (connection: VoiceConnection) => void connection.joinDmCall("t2", { peerId: "u2" })],
  ])("%s while the call's start is in flight sends its end after the start's answer", async (_name, leave) => {
    const sent: string[] = [];
    let answerStart: () => void = () => {};
    const call = vi.fn<PathCaller>(async (_m, path) => {
      sent.push(path);
      if (path === "/dm/t1/call/start") await new Promise<void>((resolve) => (answerStart = resolve));
      if (path === "/dm/t1/call/start") sent.push("answered /dm/t1/call/start");
      return tokenAnswer;
    });
    const { connection } = setup(call);
    const joined = connection.joinDmCall("t1", { peerId: "u1" });
    await vi.advanceTimersByTimeAsync(0);
    leave(connection);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).not.toContain("/dm/t1/call/end");
    answerStart();
    await joined;
    await vi.advanceTimersByTimeAsync(0);
    const ours = sent.filter((p) => p.includes("t1"));
    expect(ours).toEqual(["/dm/t1/call/start", "answered /dm/t1/call/start", "/dm/t1/call/end"]);
  });
});

describe("calls in the chat of a thread", () => {
  const bob = { threadId: "t2", peer: { id: "u2", nickname: "Bob" } };
  function chatDeps(call: PathCaller, connection: VoiceConnection) {
    const shown: string[] = [];
    const deps: CallDeps = {
      call: callerByPath(call),
      connection,
      readPrefs: () => ({ micMuted: false, deafened: true, camEnabled: false }),
      patchVoiceUi: vi.fn(),
      clearIncoming: vi.fn(),
      navigate: vi.fn(),
      showError: (m) => shown.push(m),
    };
    return { deps, shown };
  }

  it("answers only when the profile already read allows it, with no request of its own", async () => {
    const call = vi.fn<PathCaller>(async () => tokenAnswer);
    const { connection } = setup(call);
    const { deps, shown } = chatDeps(call, connection);
    await answerInChat(deps, bob, { profile: { privacy_call_scope: "friends" }, is_friend: false });
    expect(shown).toEqual(["Этот пользователь принимает звонки только от друзей."]);
    expect(call).not.toHaveBeenCalled();
    expect(deps.clearIncoming).not.toHaveBeenCalled();
    await answerInChat(deps, bob, { profile: {} });
    expect(call.mock.calls.map(([, p]) => p)).toEqual(["/dm/t2/livekit-token"]);
    expect(deps.patchVoiceUi).toHaveBeenCalledWith({ micMuted: true, deafened: true, camEnabled: false, screenEnabled: false });
    expect(deps.clearIncoming).toHaveBeenCalled();
    expect(deps.navigate).not.toHaveBeenCalled();
    expect(connection.getState()).toMatchObject({ kind: "dm", threadId: "t2", peerNickname: "Bob", status: "connecting" });
  });

  it("answering from a server channel asks for the call's token only once the channel's room has ended", async () => {
    const order: string[] = [];
    const call = vi.fn<PathCaller>(async (_m, path) => {
      order.push(path);
      return tokenAnswer;
    });
    const { connection, events } = setup(call);
    await connection.joinVoice("s1", "c1");
    connection.onRoomConnected();
    order.length = 0;
    const { deps } = chatDeps(call, connection);
    const answered = answerInChat(deps, bob, { profile: {} });
    await vi.advanceTimersByTimeAsync(100);
    expect(connection.getState().status).toBe("disconnecting");
    expect(events).toContainEqual(["voicePresenceLocal", { action: "leave", serverId: "s1", channelId: "c1" }]);
    expect(order).toEqual([]);
    connection.onRoomDisconnected();
    await answered;
    expect(order).toEqual(["/dm/t2/livekit-token"]);
    expect(connection.getState()).toMatchObject({ kind: "dm", threadId: "t2", status: "connecting" });

    // A room that never reports its end holds the answer back no longer than the wait.
    await connection.joinVoice("s1", "c1");
    connection.onRoomConnected();
    order.length = 0;
    const again = answerInChat(deps, { threadId: "t3", peer: { id: "u3", nickname: "Eve" } }, { profile: {} });
    await vi.advanceTimersByTimeAsync(ROOM_LEAVE_WAIT_MS - 1);
    expect(order).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await again;
    expect(order).toEqual(["/dm/t3/livekit-token"]);
  });

  it("the peer's end of the call leaves this page's call on that thread without an end request", async () => {
    const call = vi.fn<PathCaller>(async () => tokenAnswer);
    const { connection } = setup(call);
    await connection.joinDmCall("t1", { peerId: "u1" });
    connection.onRoomConnected();
    call.mockClear();
    callEndedOnThread(connection, "t9");
    expect(connection.getState().status).toBe("connected");
    callEndedOnThread(connection, "t1");
    expect(connection.getState().status).toBe("disconnecting");
    expect(call).not.toHaveBeenCalled();
  });

  it.each<[string, Partial<VoiceState>, string | null, string]>([
    ["nothing", {}, null, "none"],
    ["the peer ringing", {}, "t1", "banner"],
    ["another thread ringing", {}, "t2", "none"],
    ["this call connecting while it rings", { status: "connecting", kind: "dm", threadId: "t1" }, "t1", "view"],
    ["this call lost and retrying", { status: "error", kind: "dm", threadId: "t1" }, null, "view"],
    ["another thread's call", { status: "connected", kind: "dm", threadId: "t2" }, "t1", "banner"],
    ["a server channel", { status: "connected", kind: "server", serverId: "s1", channelId: "c1" }, null, "none"],
  ])("the chat of t1 with %s shows %s", (_what, state, ringing, want) => {
    expect(chatCallShown({ ...IDLE_STATE, ...state }, "t1", ringing)).toBe(want);
  });
});
