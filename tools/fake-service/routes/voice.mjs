// The stand-in service's voice helpers: the ICE server list a test can
// script (answer, lifetime, failure) and, for test entries that join the
// local room server directly, room tokens signed with its key.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const ROOM_API_KEY = process.env.ROOM_SERVER_API_KEY || "devkey";
const ROOM_API_SECRET = process.env.ROOM_SERVER_API_SECRET || "velmora-room-server-test-secret-0001";

let roomSdk = null;
function roomPackage() {
  if (!roomSdk) {
    const require = createRequire(new URL("../../room-server/package.json", import.meta.url));
    roomSdk = import(pathToFileURL(require.resolve("livekit-server-sdk")).href);
  }
  return roomSdk;
}

// Loopback only: test media never leaves the machine.
const DEFAULT_ICE_ANSWER = { status: 200, body: { iceServers: [{ urls: ["stun:127.0.0.1:3478"] }], ttlSeconds: 300 } };

// The scripted answer of one run; a reset of the state starts afresh.
const runs = new WeakMap();
function iceOf(state) {
  let run = runs.get(state.users);
  if (!run) {
    run = { answer: DEFAULT_ICE_ANSWER, served: 0 };
    runs.set(state.users, run);
  }
  return run;
}

export const voiceRoutes = {
  iceConfig(state, req) {
    const { error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const run = iceOf(state);
    run.served += 1;
    return { status: run.answer.status, body: run.answer.body };
  },
};

export async function roomToken({ identity, name, room, canPublish = true, canSubscribe = true, ttl = "10m" }) {
  const { AccessToken } = await roomPackage();
  const at = new AccessToken(ROOM_API_KEY, ROOM_API_SECRET, { identity: String(identity), name: name ? String(name) : undefined, ttl });
  at.addGrant({ roomJoin: true, room: String(room), canPublish, canSubscribe, canPublishData: true, canUpdateOwnMetadata: true });
  return at.toJwt();
}

// Control routes (below "/__control"), called with the Controls object as this.
export const voiceCoreControls = {
  // {status?, body?}: the answer of "/rtc/ice-config" from now on; an empty
  // body restores the default list.
  "PUT /ice-config"(body) {
    const run = iceOf(this.state);
    run.answer = body && (body.status !== undefined || body.body !== undefined)
      ? { status: Number(body.status ?? 200), body: body.body ?? {} }
      : DEFAULT_ICE_ANSWER;
    return { status: 204 };
  },
  "GET /ice-config"() {
    const run = iceOf(this.state);
    return { status: 200, body: { answer: run.answer, served: run.served } };
  },
  // {identity, room, name?}: a room token for the local room server and its address.
  async "POST /voice-token"(body) {
    if (!body?.identity || !body?.room) return { status: 400, body: { error: { code: "bad_request", message: "identity and room are required" } } };
    return { status: 200, body: { url: this.state.liveKitUrl, token: await roomToken(body) } };
  },
};
