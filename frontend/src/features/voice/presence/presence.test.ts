import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callerByPath, type PathCaller } from "../../../service/sentPaths";
import { voiceDebug } from "../../../service/voice/debugCounters";
import { installRealtimeHealth } from "./healthSink";
import { HeldSpeakingFlag } from "./heldSpeaking";
import { realtimeHealth } from "../../../service/realtime/health";
import { readMask, VoiceModeration } from "./moderation";
import { PresenceFeed } from "./presenceFeed";
import type { RealtimeHandlers as TopicHandlers } from "../../../service/realtime/RealtimeClient";
import { applyPresenceEvent, channelRows, PresenceEnricher, typedEntry, type Member } from "./presenceList";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { VoiceRealtimeStore } from "./realtimeStore";
import { PresenceHub } from "./usePresence";
import { clearMembersCacheForTests, writeServerMembers } from "../../../service/community/membersCache";
import type { Member as ServerMember } from "../../../service/community/members";
import { pageEventNames } from "../../../service/pageEvents";

const ME = { id: "me", nickname: "Me", avatarUrl: null };

function entry(userId: string, channelId = "c1", extra: Partial<PresenceEntry> = {}): PresenceEntry {
  return { ...typedEntry({ user_id: userId, channel_id: channelId, server_id: "s1", nickname: userId }, "t")!, ...extra };
}

function feedSetup(call: PathCaller, connectedTo: string | null = "c1", members: () => Record<string, Member> = () => ({})) {
  const store = new VoiceRealtimeStore(() => Date.now());
  let handlers: TopicHandlers | null = null;
  const subscribe = vi.fn((_topic: string, h: TopicHandlers) => {
    handlers = h;
    return { readyState: 1, send: vi.fn(), close: vi.fn() };
  });
  const announced: [string, unknown][] = [];
  const feed = new PresenceFeed({
    call: callerByPath(call),
    subscribe,
    store,
    me: () => ME,
    members,
    isConnectedTo: (s, c) => s === "s1" && c === connectedTo,
    onList: () => {},
    announce: (name, detail) => announced.push([name, detail]),
  });
  return { feed, store, subscribe, announced, handlers: () => handlers! };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("presence feed", () => {
  it("subscribes after 400 ms, fetches 1500 ms after a close and runs one stale resync after 20 s", async () => {
    let failing = false;
    const call = vi.fn<PathCaller>(async () => {
      if (failing) throw new Error("offline");
      return [{ user_id: "u1", channel_id: "c1", server_id: "s1" }];
    });
    const { feed, store, subscribe, handlers } = feedSetup(call);
    feed.start("s1");
    await vi.advanceTimersByTimeAsync(399);
    expect(subscribe).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(subscribe).toHaveBeenCalledWith("server:s1:voice-presence", expect.anything());
    handlers().onOpen?.();
    expect(store.getState().health.wsConnectionState).toBe("open");
    await vi.advanceTimersByTimeAsync(10000);
    const fetches = call.mock.calls.length;

    failing = true;
    handlers().onClose?.();
    await vi.advanceTimersByTimeAsync(1499);
    expect(call).toHaveBeenCalledTimes(fetches);
    await vi.advanceTimersByTimeAsync(1);
    expect(call).toHaveBeenCalledTimes(fetches + 1);
    await vi.advanceTimersByTimeAsync(18500);
    expect(call).toHaveBeenCalledTimes(fetches + 2);
    expect(store.feedStale()).toBe(true);
    expect(store.getState().topics["server:s1:voice-presence"].syncState).toBe("resync-failed");
    // No second resync before the periodic fetch at 45 s.
    await vi.advanceTimersByTimeAsync(14000);
    expect(call).toHaveBeenCalledTimes(fetches + 2);
    expect(feed.getList()).toHaveLength(1);

    failing = false;
    await vi.advanceTimersByTimeAsync(PERIODIC - 44400);
    expect(call).toHaveBeenCalledTimes(fetches + 3);
    expect(store.feedStale()).toBe(false);
    feed.stop();
  });

  it.each([
    ["own leave in the connected channel", { user_id: "me", action: "leave", channel_id: "c1" }, "c1", [["voiceLeave", { serverId: "s1", channelId: "c1", reason: "kicked" }]]],
    ["own leave while connected elsewhere", { user_id: "me", action: "leave", channel_id: "c1" }, "c2", []],
    ["own leave while not connected", { user_id: "me", action: "leave", channel_id: "c1" }, null, []],
    ["another user's leave", { user_id: "u1", action: "leave", channel_id: "c1" }, "c1", []],
    ["own server mute", { user_id: "me", action: "update", channel_id: "c1", server_muted: true }, "c1", [["voiceServerModeration", { serverMuted: true, serverDeafened: false }]]],
  ])("%s", async (_name, event, connectedTo, expected) => {
    const { feed, announced } = feedSetup(vi.fn<PathCaller>(async () => []), connectedTo);
    feed.start("s1");
    await vi.advanceTimersByTimeAsync(0);
    announced.length = 0;
    feed.applyEvent({ server_id: "s1", ...event });
    expect(announced).toEqual(expected);
    feed.stop();
  });

  it("shows the page's own join on the next tick and drops events of other servers", async () => {
    const { feed } = feedSetup(vi.fn<PathCaller>(async () => []));
    feed.start("s1");
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new CustomEvent(pageEventNames.voicePresenceLocal, { detail: { action: "join", serverId: "s1", channelId: "c2" } }));
    expect(feed.getList()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.getList()).toMatchObject([{ user_id: "me", channel_id: "c2", nickname: "Me", self_muted: false }]);
    feed.applyEvent({ server_id: "s2", channel_id: "c2", user_id: "me", action: "leave" });
    expect(feed.getList()).toHaveLength(1);
    feed.stop();
  });

  it("once the service takes the user out of his channel, his room's late flag updates do not list him there again", async () => {
    const { feed } = feedSetup(vi.fn<PathCaller>(async () => [entry("me"), entry("u1")]));
    feed.start("s1");
    await vi.advanceTimersByTimeAsync(0);
    feed.applyEvent({ server_id: "s1", channel_id: "c1", user_id: "me", action: "leave" });
    window.dispatchEvent(new CustomEvent(pageEventNames.voicePresenceLocal, { detail: { action: "update", serverId: "s1", channelId: "c1", selfMuted: true, selfDeafened: false } }));
    await vi.advanceTimersByTimeAsync(20000);
    expect(feed.getList().map((e) => e.user_id)).toEqual(["u1"]);
    // His next join lists him again.
    window.dispatchEvent(new CustomEvent(pageEventNames.voicePresenceLocal, { detail: { action: "join", serverId: "s1", channelId: "c1" } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.getList().map((e) => e.user_id).sort()).toEqual(["me", "u1"]);
    feed.stop();
  });

  it("names participants from the members once they arrive, also one an event added without a name", async () => {
    let members: Record<string, Member> = {};
    const { feed } = feedSetup(vi.fn<PathCaller>(async () => [{ user_id: "u1", channel_id: "c1", server_id: "s1", nickname: "" }]), "c1", () => members);
    feed.start("s1");
    await vi.advanceTimersByTimeAsync(0);
    feed.applyEvent({ server_id: "s1", channel_id: "c1", user_id: "u2", action: "update", self_muted: true });
    const names = () => feed.getList().map((e) => [e.user_id, e.nickname]);
    expect(names()).toEqual([["u1", "User"], ["u2", "User"]]);
    members = { u1: { nickname: "Борис" }, u2: { nickname: "Вера" } };
    feed.membersChanged();
    expect(names()).toEqual([["u1", "Борис"], ["u2", "Вера"]]);
    // A list moderation edits keeps the names the members give.
    feed.replaceList(feed.getList().map((e) => ({ ...e, server_muted: e.user_id === "u2" })));
    members = { u1: { nickname: "Борис Б." }, u2: { nickname: "Вера" } };
    feed.membersChanged();
    expect(names()).toEqual([["u1", "Борис Б."], ["u2", "Вера"]]);
    expect(feed.getList()[1].server_muted).toBe(true);
    feed.stop();
  });

  it("runs the stale resync 20 s after the topic failed, however often the retries fail", async () => {
    let fetches = 0;
    const call = vi.fn<PathCaller>(async () => {
      if (fetches++ > 0) throw new Error("offline");
      return [{ user_id: "u1", channel_id: "c1", server_id: "s1" }];
    });
    const { feed, store, subscribe } = feedSetup(call);
    subscribe.mockImplementation(() => {
      throw new Error("socket down");
    });
    feed.start("s1");
    // Subscribing fails at 0.4 s and again at 2.4, 6.4 and 14.4 s.
    await vi.advanceTimersByTimeAsync(20399);
    expect(subscribe).toHaveBeenCalledTimes(4);
    expect(store.feedStale()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.feedStale()).toBe(true);
    expect(call).toHaveBeenCalledTimes(2);
    feed.stop();
  });

  it("takes only the presence event type from its topic", async () => {
    const call = vi.fn<PathCaller>(async () => []);
    const { feed, handlers } = feedSetup(call);
    feed.start("s1");
    await vi.advanceTimersByTimeAsync(400);
    expect(call).toHaveBeenCalledWith("GET", "/servers/s1/voice-presence");
    const join = { server_id: "s1", channel_id: "c1", user_id: "u1", action: "join" };
    const push = (frame: { op: "event"; channel_id: string; type: string; data: unknown }) => handlers().onMessage({ data: JSON.stringify(frame), frame });
    push({ op: "event", channel_id: "server:s1:voice-presence", type: "voice.presence.joined", data: join });
    expect(feed.getList()).toHaveLength(0);
    push({ op: "event", channel_id: "server:s1:voice-presence", type: "voice.presence.updated", data: join });
    expect(feed.getList()).toMatchObject([{ user_id: "u1", channel_id: "c1" }]);
    feed.stop();
  });
});

const PERIODIC = 45000;

describe("presence list", () => {
  it("reset empties one channel; update of an unknown user adds him as User", () => {
    const list = [entry("a"), entry("b", "c2")];
    expect(applyPresenceEvent(list, { action: "reset", channel_id: "c1" }, "t").map((e) => e.user_id)).toEqual(["b"]);
    const added = applyPresenceEvent(list, { action: "update", channel_id: "c1", user_id: "z", self_muted: true }, "now");
    expect(new PresenceEnricher().enrich(added, {}, null)[2]).toMatchObject({ user_id: "z", nickname: "User", self_muted: true, server_muted: false, updated_at: "now" });
  });

  it("eleven participants show ten rows and the button for all; a stale feed shows none", () => {
    const list = Array.from({ length: 11 }, (_, i) => entry(`u${String(i).padStart(2, "0")}`));
    const rows = channelRows(list, "c1", false);
    expect(rows.rows).toHaveLength(10);
    expect(rows.moreLabel).toBe("Показать всех (11)");
    expect(rows.all).toHaveLength(11);
    expect(channelRows(list, "c1", true)).toEqual({ rows: [], all: [], total: 0, moreLabel: null });
  });

  it.each([
    ["18446744073709551615", true],
    [2 ** 60, true],
    [4096, true],
    ["4095", false],
    ["junk", false],
    [undefined, false],
  ])("mask %s grants mute: %s", (mask, grants) => {
    expect((readMask(mask) & (1n << 12n)) !== 0n).toBe(grants);
  });
});

describe("moderation", () => {
  // A failed mute returns the participant to unmuted, unless a newer list
  // (another moderator's mute, fetched while the request ran) landed meanwhile.
  it.each([
    ["nothing else changed meanwhile", null, { server_muted: false, server_deafened: false }],
    ["a list landed meanwhile", { server_muted: true, server_deafened: true }, { server_muted: true, server_deafened: true }],
  ] as const)("a failed server mute shows the error; %s", async (_name, landed, after) => {
    let list = [entry("u1")];
    let seenDuringCall: boolean | undefined;
    const logError = vi.fn();
    const moderation = new VoiceModeration({
      call: async () => {
        seenDuringCall = list[0].server_muted;
        if (landed) list = [entry("u1", "c1", landed)];
        throw new Error("500");
      },
      serverId: "s1",
      selfId: "me",
      mask: 1n << 12n,
      getList: () => list,
      setList: (next) => (list = next),
      logError,
      announce: vi.fn(),
    });
    expect(moderation.allowed("mute", "me")).toBe(false);
    expect(moderation.allowed("deafen", "u1")).toBe(false);
    await moderation.toggle("mute", "u1");
    expect(seenDuringCall).toBe(true);
    expect(list[0]).toMatchObject(after);
    expect(moderation.error).toBe("Не удалось применить действие. Попробуйте ещё раз.");
    expect(logError).toHaveBeenCalledWith("voice participant action failed", expect.any(Error));
  });

  it("applies the service's answer and asks for a presence sync", async () => {
    let list = [entry("u1")];
    const announce = vi.fn();
    const call = vi.fn<PathCaller>(async () => ({ server_muted: false, server_deafened: true }));
    const moderation = new VoiceModeration({ call: callerByPath(call), serverId: "s1", selfId: "me", mask: 1n << 13n, getList: () => list, setList: (n) => (list = n), announce });
    await moderation.toggle("deafen", "u1");
    expect(call).toHaveBeenCalledWith("PATCH", "/servers/s1/voice-members/u1", { server_deafened: true });
    expect(list[0]).toMatchObject({ server_deafened: true, server_muted: false });
    expect(announce).toHaveBeenCalledWith("voicePresenceSync", { serverId: "s1" });
  });
});

describe("realtime store and speaking flag", () => {
  it("holds the speaking flag 240 ms after the user stops, and a new start cancels the turn-off", () => {
    const store = new VoiceRealtimeStore(() => Date.now());
    const flag = new HeldSpeakingFlag("u1", store, () => Date.now());
    flag.update(true, true);
    expect(flag.displayed).toBe(true);
    flag.update(false, true);
    vi.advanceTimersByTime(200);
    flag.update(true, true);
    flag.update(false, true);
    vi.advanceTimersByTime(239);
    expect(store.displayedSpeaking("u1")).toBe(true);
    expect(store.getState().speakingPolicy.users.u1.heldByPolicy).toBe(true);
    vi.advanceTimersByTime(1);
    expect(store.displayedSpeaking("u1")).toBe(false);
    flag.update(true, true);
    flag.update(true, false);
    expect(flag.displayed).toBe(false);
  });

  it("takes the realtime client's socket and topic reports, and marks events on the topics it knows", () => {
    const store = new VoiceRealtimeStore(() => 7, voiceDebug({}));
    const uninstall = installRealtimeHealth(store);
    realtimeHealth.socket("connecting");
    realtimeHealth.socket("open", { reconnect: true });
    realtimeHealth.topic("server:s1:structure", "subscribed");
    realtimeHealth.topic("c1", "subscribed");
    realtimeHealth.topic("server:s1:stream-room", "subscribing");
    realtimeHealth.topic("server:s1:stream-room", "unsubscribed");
    realtimeHealth.event("server:s1:structure", 7);
    const listener = vi.fn();
    store.subscribe(listener);
    realtimeHealth.event("c1", 7);
    const state = store.getState();
    expect(state.transport).toMatchObject({ socketLifecycle: "open", reconnectCount: 1, activeTopicCount: 2, lastConnectedAt: 7 });
    expect(Object.keys(state.topics).sort()).toEqual(["c1", "server:s1:structure"]);
    expect(state.topics["server:s1:structure"]).toMatchObject({ kind: "structure", subscriptionState: "subscribed", syncState: "synced", lastMessageAt: 7 });
    expect(state.topics.c1.lastMessageAt).toBeNull();
    expect(listener).not.toHaveBeenCalled();
    uninstall();
    realtimeHealth.socket("closed");
    expect(store.getState().transport.socketLifecycle).toBe("open");
  });

  it("emits only real changes and mirrors health into the debug counters", () => {
    const debug = voiceDebug({});
    const store = new VoiceRealtimeStore(() => 5, debug);
    const listener = vi.fn();
    store.subscribe(listener);
    store.setParticipants({ participantStates: { u1: { selfMuted: true } } });
    store.setParticipants({ participantStates: { u1: { selfMuted: true } } });
    expect(listener).toHaveBeenCalledTimes(1);
    store.setTopicSubscription("server:s1:voice-presence", "subscribed");
    expect(store.getState().transport.activeTopicCount).toBe(1);
    expect(store.getState().topics["server:s1:voice-presence"].kind).toBe("voice-presence");
    store.setPresenceConnection("closed");
    expect(debug.wsConnectionState).toBe("closed");
    expect(debug.voiceRealtimeStoreEmits).toBe(3);
    expect(debug.reset()).toMatchObject({ voiceRealtimeStoreEmits: 0 });
    expect(typeof debug.snapshot).toBe("function");
  });
});

describe("presence hub", () => {
  const member = (user_id: string, nickname: string): ServerMember => ({ user_id, nickname, first_name: "", last_name: "", avatar_url: "", status: "online", roles: [] });

  function hubSetup() {
    const store = new VoiceRealtimeStore(() => Date.now());
    const sent = vi.fn<PathCaller>(async (_method, path) => (path.endsWith("/voice-presence") ? [{ user_id: "u1", channel_id: "c1", server_id: "s1", nickname: "" }] : {}));
    const hub = new PresenceHub({ isConnectedTo: () => false }, store, {
      call: callerByPath(sent),
      subscribe: () => ({ readyState: 1, send: () => {}, close: () => {} }),
    });
    return { hub, store, sent };
  }

  afterEach(() => clearMembersCacheForTests());

  it("shows no one while the feed is stale, and everyone again once it is fresh", async () => {
    const { hub, store } = hubSetup();
    const release = hub.acquire("s1");
    await vi.advanceTimersByTimeAsync(0);
    expect(hub.getList()).toHaveLength(1);
    const listener = vi.fn();
    hub.subscribe(listener);
    store.setPresenceStale(true);
    expect(hub.getList()).toEqual([]);
    expect(listener).toHaveBeenCalledTimes(1);
    store.markPresenceApplied();
    expect(hub.getList()).toHaveLength(1);
    release();
  });

  it("names participants from the page's members cache and its updates, without a members request of its own", async () => {
    writeServerMembers("s1", [member("u1", "Борис")]);
    const { hub, sent } = hubSetup();
    const release = hub.acquire("s1");
    await vi.advanceTimersByTimeAsync(0);
    expect(hub.getList()[0].nickname).toBe("Борис");
    writeServerMembers("s1", [member("u1", "Борис Б.")]);
    expect(hub.getList()[0].nickname).toBe("Борис Б.");
    writeServerMembers("s2", [member("u1", "Чужой")]);
    expect(hub.getList()[0].nickname).toBe("Борис Б.");
    expect(sent.mock.calls.map(([, path]) => path)).not.toContain("/servers/s1/members");
    release();
  });
});
