// The stand-in service's server voice channels: room tokens for the local
// room server, the voice presence of each server with its realtime topic,
// moderation (server mute, deafen, disconnect, passed on to the room server
// as permission and removal calls), the media quality policy and the
// telemetry it collects.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { communityOf } from "../community/state.mjs";
import { EVENTS, topicName } from "../table.mjs";
import { serviceError } from "../records.mjs";

const ROOM_API_KEY = process.env.ROOM_SERVER_API_KEY || "devkey";
const ROOM_API_SECRET = process.env.ROOM_SERVER_API_SECRET || "velmora-room-server-test-secret-0001";

let roomSdk = null;
function roomPackage() {
  if (!roomSdk) {
    const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), "../../room-server/package.json"));
    roomSdk = import(pathToFileURL(require.resolve("livekit-server-sdk")).href);
  }
  return roomSdk;
}

// The voice records of one run; a reset of the state (new user table) starts
// them afresh.
const runs = new WeakMap();
export function voiceRecords(state) {
  let run = runs.get(state.users);
  if (!run) {
    run = {
      presence: new Map(), // serverId -> Map("<channelId>|<userId>" -> entry)
      telemetry: [], // rows as posted, with the poster's id
      policy: { sources: { camera: { server_target: "high", published_max: "high" }, screen: { server_target: "high", published_max: "high" } } },
      roomCalls: [], // moderation calls made on the room server
    };
    runs.set(state.users, run);
  }
  return run;
}

export const voiceRoomName = (serverId, channelId) => `voice_${serverId}_${channelId}`;

function signedIn(state, req) {
  return state.userOfAccessToken(req.headers.authorization);
}

const withUser = (handler) => (state, req) => {
  const { user, error } = signedIn(state, req);
  return error ?? handler(state, req, user);
};

// The member rights moderation needs: MUTE_MEMBERS, DEAFEN_MEMBERS and
// MOVE_MEMBERS of the member's mask on the server.
const RIGHTS = { mute: 12n, deafen: 13n, disconnect: 14n };
function mayModerate(state, user, serverId, kind) {
  const mask = communityOf(state).baseMask(serverId, user.id);
  return ((mask >> RIGHTS[kind]) & 1n) === 1n;
}

// Only members of a server take part in its voice.
const withMember = (handler) =>
  withUser((state, req, user) => {
    const { serverId } = req.params;
    if (!communityOf(state).isMember(serverId, user.id)) return serviceError(403, "forbidden", "not a member of this server");
    return handler(state, req, user);
  });

function entriesOf(state, serverId) {
  const records = voiceRecords(state);
  let map = records.presence.get(serverId);
  if (!map) {
    map = new Map();
    records.presence.set(serverId, map);
  }
  return map;
}

const presenceTopic = (serverId) => topicName("serverVoicePresence", { serverId });

function announce(state, serverId, action, entry) {
  state.publish(presenceTopic(serverId), EVENTS.voicePresenceUpdated, { ...entry, action });
}

// The room server's HTTP address for its room service calls.
function roomHttpUrl(state) {
  return String(state.liveKitUrl).replace(/^ws(s?):/, "http$1:");
}

async function roomService(state) {
  const { RoomServiceClient } = await roomPackage();
  return new RoomServiceClient(roomHttpUrl(state), ROOM_API_KEY, ROOM_API_SECRET);
}

// The room server reports a participant that left a voice room; the stand-in
// removes its presence the way the service does on the room's webhook.
export function voiceParticipantLeft(state, roomName, identity) {
  const match = /^voice_([^_]+)_([^_]+)$/.exec(String(roomName));
  if (!match || String(identity).includes("#screen#")) return false;
  const [, serverId, channelId] = match;
  const map = entriesOf(state, serverId);
  const entry = map.get(`${channelId}|${identity}`);
  if (!entry) return false;
  map.delete(`${channelId}|${identity}`);
  announce(state, serverId, "leave", entry);
  return true;
}

const now = (state) => new Date(state.clock()).toISOString();

export const voiceRoomsRoutes = {
  // A room token of the channel's room, for the local room server. The
  // identity is the user's id, and the user is named in the attributes and
  // the metadata too; the participant may rewrite those (for its gate
  // attribute), so the page goes by the identity.
  voiceServerToken: withMember(async (state, req, user) => {
    const { serverId, channelId } = req.params;
    const found = communityOf(state).findChannel(channelId);
    if (!found || found.serverId !== serverId || found.channel.type !== "voice") return serviceError(404, "not_found", "voice channel not found");
    const { AccessToken } = await roomPackage();
    const room = voiceRoomName(serverId, channelId);
    const token = new AccessToken(ROOM_API_KEY, ROOM_API_SECRET, {
      identity: user.id,
      name: user.nickname,
      metadata: JSON.stringify({ user_id: user.id, nickname: user.nickname ?? null, avatar_url: user.avatar_url ?? null }),
      attributes: { user_id: user.id },
      ttl: "1h",
    });
    token.addGrant({ room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true, canUpdateOwnMetadata: true });
    return { status: 200, body: { url: state.liveKitUrl, room, token: await token.toJwt() } };
  }),

  voicePresenceList: withMember((state, req) => {
    return { status: 200, body: [...entriesOf(state, req.params.serverId).values()] };
  }),

  // The page reports its own flags while connected; the first report of a
  // channel is the user's join there.
  voicePresenceSelf: withMember((state, req, user) => {
    const { serverId } = req.params;
    const channelId = typeof req.body?.channel_id === "string" ? req.body.channel_id : "";
    if (!channelId) return serviceError(400, "validation_error", "channel_id is required");
    const map = entriesOf(state, serverId);
    const key = `${channelId}|${user.id}`;
    const previous = map.get(key);
    const entry = {
      server_id: serverId,
      channel_id: channelId,
      user_id: user.id,
      nickname: user.nickname ?? null,
      avatar_url: user.avatar_url ?? null,
      self_muted: req.body?.self_muted === true,
      self_deafened: req.body?.self_deafened === true,
      server_muted: previous?.server_muted ?? false,
      server_deafened: previous?.server_deafened ?? false,
      updated_at: now(state),
    };
    map.set(key, entry);
    announce(state, serverId, previous ? "update" : "join", entry);
    return { status: 200, body: entry };
  }),

  voiceMemberUpdate: withMember(async (state, req, user) => {
    const { serverId, userId } = req.params;
    const kinds = ["mute", "deafen"].filter((k) => typeof req.body?.[k === "mute" ? "server_muted" : "server_deafened"] === "boolean");
    if (kinds.length === 0 || kinds.some((k) => !mayModerate(state, user, serverId, k))) return serviceError(403, "forbidden", "missing permission");
    const entry = [...entriesOf(state, serverId).values()].find((e) => e.user_id === userId);
    if (!entry) return serviceError(404, "not_found", "member is not in a voice channel");
    for (const field of ["server_muted", "server_deafened"]) if (typeof req.body?.[field] === "boolean") entry[field] = req.body[field];
    entry.updated_at = now(state);
    announce(state, serverId, "update", entry);
    const permission = { canPublish: !entry.server_muted, canSubscribe: !entry.server_deafened, canPublishData: true };
    voiceRecords(state).roomCalls.push({ call: "updateParticipant", room: voiceRoomName(serverId, entry.channel_id), identity: userId, permission });
    try {
      await (await roomService(state)).updateParticipant(voiceRoomName(serverId, entry.channel_id), userId, { permission });
    } catch {
      // The participant may have left the room already; the presence holds the order.
    }
    return { status: 200, body: { server_muted: entry.server_muted, server_deafened: entry.server_deafened } };
  }),

  voiceMemberDisconnect: withMember(async (state, req, user) => {
    const { serverId, userId } = req.params;
    if (!mayModerate(state, user, serverId, "disconnect")) return serviceError(403, "forbidden", "missing permission");
    const entry = [...entriesOf(state, serverId).values()].find((e) => e.user_id === userId);
    if (!entry) return serviceError(404, "not_found", "member is not in a voice channel");
    entriesOf(state, serverId).delete(`${entry.channel_id}|${userId}`);
    announce(state, serverId, "leave", entry);
    const room = voiceRoomName(serverId, entry.channel_id);
    voiceRecords(state).roomCalls.push({ call: "removeParticipant", room, identity: userId });
    try {
      await (await roomService(state)).removeParticipant(room, userId);
    } catch {
      // Already gone from the room.
    }
    return { status: 204 };
  }),

  livekitPolicy: withUser((state) => ({ status: 200, body: voiceRecords(state).policy })),

  livekitTelemetry: withUser((state, req, user) => {
    voiceRecords(state).telemetry.push({ user_id: user.id, ...(req.body ?? {}) });
    return { status: 204 };
  }),
};

// Controls of the voice records for tests: the telemetry and room calls seen,
// a policy to answer, and the room server's participant-left report.
export const voiceControls = {
  "GET /voice"() {
    const { telemetry, roomCalls, policy } = voiceRecords(this.state);
    return { status: 200, body: { telemetry, roomCalls, policy } };
  },
  "POST /voice/policy"(body) {
    voiceRecords(this.state).policy = body ?? {};
    return { status: 204 };
  },
  // {ownerId, memberIds, name?, plan?, channelName?}: a server with one
  // voice channel; answers {serverId, channelId}.
  "POST /voice/server"(body) {
    const c = communityOf(this.state);
    const server = c.addServer({ ownerId: body?.ownerId, memberIds: body?.memberIds ?? [], name: body?.name ?? "Голосовой сервер", plan: body?.plan ?? "free" });
    c.addChannel(server.id, { type: "text", name: "general" });
    const channel = c.addChannel(server.id, { type: "voice", name: body?.channelName ?? "Общий голосовой" });
    return { status: 201, body: { serverId: server.id, channelId: channel.id } };
  },
  // Journalled among the requests: tests read when the service learnt of a leave.
  "POST /voice/room-left"(body) {
    this.record({ method: "POST", path: "/__control/voice/room-left", headers: {}, body, status: 200 });
    return { status: 200, body: { removed: voiceParticipantLeft(this.state, body?.room, body?.identity) } };
  },
};
