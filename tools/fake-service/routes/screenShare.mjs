// The stand-in's native screen publishing: asked with
// {"native_screen_publish": true}, the voice channel's token route answers
// with a token of a sender participant of its own ("<userId>#screen#<n>",
// a fresh n per request) and the desktop-sender bootstrap that carries it.
// Other requests, and every membership check, stay with the voice route.
// The screen quality policy is scripted through the voice controls
// ("POST /__control/voice/policy").
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { voiceRoomsRoutes } from "./voiceRooms.mjs";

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

// Sender numbers of one run; a reset of the state starts them afresh.
const counters = new WeakMap();
function nextSender(state) {
  const n = (counters.get(state.users) ?? 0) + 1;
  counters.set(state.users, n);
  return n;
}

// The bootstrap the host's desktop sender starts from: the room address and
// the sender's own token, video in one layer up to the largest preset.
export function senderBootstrap(sessionId, ingestUrl, authToken) {
  return {
    sessionId,
    transport: "livekit-room",
    ingestUrl,
    authToken,
    publishPolicy: { allowedProfiles: ["medium"], defaultProfile: "medium", audioAllowed: true },
    includeVideo: true,
    includeAudio: true,
    video: {
      activeProfile: "medium",
      layers: [{ profile: "medium", width: 1920, height: 1080, fps: 60, bitrateKbps: 14000, codec: "h264", enabled: true }],
    },
  };
}

const voiceToken = voiceRoomsRoutes.voiceServerToken;

export const screenShareRoutes = {
  async voiceServerToken(state, req) {
    const answer = await voiceToken(state, req);
    if (req.body?.native_screen_publish !== true || answer.status !== 200) return answer;
    const { user } = state.userOfAccessToken(req.headers.authorization);
    const n = nextSender(state);
    const identity = `${user.id}#screen#${n}`;
    const { AccessToken } = await roomPackage();
    const token = new AccessToken(ROOM_API_KEY, ROOM_API_SECRET, {
      identity,
      name: user.nickname,
      metadata: JSON.stringify({ user_id: user.id, nickname: user.nickname ?? null, native_screen_publish: true }),
      attributes: { native_screen_publish: "1", user_id: user.id },
      ttl: "1h",
    });
    const room = answer.body.room;
    token.addGrant({ room, roomJoin: true, canPublish: true, canSubscribe: false, canPublishData: false });
    const jwt = await token.toJwt();
    return {
      status: 200,
      body: { url: answer.body.url, room, token: jwt, identity, desktop_sender: senderBootstrap(`screen-${n}`, answer.body.url, jwt) },
    };
  },
};
