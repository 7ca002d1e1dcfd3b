// Stream rooms of the stand-in: one room of the local room server per stream
// channel, its live flag, launch keys, and tokens made with that server's
// package and test key (the same settings the room server checks them with).
import { randomBytes } from "node:crypto";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const ROOM_API_KEY = process.env.ROOM_SERVER_API_KEY || "devkey";
const ROOM_API_SECRET = process.env.ROOM_SERVER_API_SECRET || "velmora-room-server-test-secret-0001";
let sdk = null;

function roomSdk() {
  if (!sdk) {
    const require = createRequire(new URL("../../room-server/package.json", import.meta.url));
    sdk = import(pathToFileURL(require.resolve("livekit-server-sdk")).href);
  }
  return sdk;
}

export const PROFILES = [
  { key: "720p30", label: "720p · 30 fps", max_bitrate_kbps: 4500 },
  { key: "1080p60", label: "1080p · 60 fps", max_bitrate_kbps: 9000 },
];

export const roomName = (channelId) => `stream-${channelId}`;

export function streamRoomOf(community, channelId) {
  community.streamRooms ??= new Map();
  if (!community.streamRooms.has(channelId)) {
    community.streamRooms.set(channelId, { is_live: false, started_at: null, active_input_type: "", viewers: new Set(), keys: null });
  }
  return community.streamRooms.get(channelId);
}

export function launchKeys(refresh, room) {
  if (!room.keys || refresh) {
    room.keys = {
      whip_url: "http://127.0.0.1:7880/whip",
      whip_token: randomBytes(12).toString("hex"),
      rtmp_url: "rtmp://127.0.0.1/live",
      rtmp_stream_key: randomBytes(8).toString("hex"),
    };
  }
  return room.keys;
}

export async function roomToken(channelId, identity, name, canPublish) {
  const { AccessToken } = await roomSdk();
  const token = new AccessToken(ROOM_API_KEY, ROOM_API_SECRET, { identity, name, ttl: "1h" });
  token.addGrant({ room: roomName(channelId), roomJoin: true, canPublish, canSubscribe: true, canPublishData: canPublish });
  return token.toJwt();
}
