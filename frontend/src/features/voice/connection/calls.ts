// Direct-message calls: whether the callee takes calls from this user, the
// top bar's call button, and the incoming call's answer (from the card or the
// chat's banner), its decline and the peer's end of it.
import type { RouteCaller } from "../../../service/api/client";
import { errorMessage } from "./voiceEvents";
import type { CallPrefs, VoiceConnection, VoiceState } from "./voiceConnection";

export const CALL_REFUSED_TITLE = "Не удалось начать звонок";
export const CALLS_DISABLED = "Этот пользователь отключил входящие личные звонки.";
export const FRIENDS_ONLY = "Этот пользователь принимает звонки только от друзей.";
const CHECK_FAILED = "Не удалось проверить доступность звонка";

export type CallCheck = { kind: "allowed" } | { kind: "refused"; message: string } | { kind: "failed"; message: string };

export function callAllowedByProfile(answer: unknown): CallCheck {
  const r = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  const profile = typeof r.profile === "object" && r.profile !== null ? (r.profile as Record<string, unknown>) : {};
  const scope = typeof profile.privacy_call_scope === "string" ? profile.privacy_call_scope : "all";
  if (scope === "none") return { kind: "refused", message: CALLS_DISABLED };
  if (scope === "friends" && r.is_friend !== true) return { kind: "refused", message: FRIENDS_ONLY };
  return { kind: "allowed" };
}

export async function checkCallPrivacy(call: RouteCaller, userId: string): Promise<CallCheck> {
  try {
    return callAllowedByProfile(await call("userProfile", { params: { userId } }));
  } catch (err) {
    return { kind: "failed", message: errorMessage(err) || CHECK_FAILED };
  }
}

export type IncomingCall = { threadId: string; peer: { id: string; nickname: string }; startedBy?: string; createdAt?: string };

export type CallDeps = {
  call: RouteCaller;
  connection: VoiceConnection;
  readPrefs: () => CallPrefs;
  patchVoiceUi: (patch: Record<string, unknown>) => void;
  clearIncoming: () => void;
  navigate: (path: string) => void;
  // The dialog "Не удалось начать звонок" with its text.
  showError: (message: string) => void;
};

function callActive(connection: VoiceConnection, threadId?: string): boolean {
  const s = connection.getState();
  return s.kind === "dm" && (s.status === "connecting" || s.status === "connected") && (threadId === undefined || s.threadId === threadId);
}

// The top bar's button on an open thread.
export async function pressCallButton(deps: CallDeps, threadId: string, peer: { id: string; nickname?: string }): Promise<void> {
  if (callActive(deps.connection, threadId)) {
    deps.connection.leaveVoice();
    return;
  }
  if (!threadId) return;
  const check = await checkCallPrivacy(deps.call, peer.id);
  if (check.kind !== "allowed") {
    deps.showError(check.message);
    return;
  }
  await deps.connection.joinDmCall(threadId, { peerId: peer.id, peerNickname: peer.nickname });
}

export async function declineIncoming(deps: CallDeps, incoming: IncomingCall): Promise<void> {
  await deps.call("dmCallEnd", { params: { threadId: incoming.threadId } }).catch(() => {});
  deps.clearIncoming();
}

// How long an answer waits for the room of a server channel it leaves.
export const ROOM_LEAVE_WAIT_MS = 5000;

function untilIdle(connection: VoiceConnection, ms: number): Promise<void> {
  if (connection.getState().status === "idle") return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      stop();
      resolve();
    };
    const timer = setTimeout(done, ms);
    const stop = connection.subscribe((s) => {
      if (s.status === "idle") done();
    });
  });
}

// Answering while in another call ends that call on the service first: a
// call by its end request, a server channel by leaving its room (the
// service learns of that from the room server), so that the two rooms never
// overlap.
async function leaveOtherCall(deps: CallDeps, threadId: string): Promise<void> {
  const current = deps.connection.getState();
  if (current.kind === null || current.status === "idle" || (current.kind === "dm" && current.threadId === threadId)) return;
  if (current.kind === "dm") {
    const endOld = current.threadId ? deps.connection.endCall(current.threadId) : Promise.resolve();
    deps.connection.leaveVoice({ notifyRemote: false });
    await endOld;
    return;
  }
  deps.connection.leaveVoice({ notifyRemote: false });
  await untilIdle(deps.connection, ROOM_LEAVE_WAIT_MS);
}

function writeAnswerRecord(deps: CallDeps): void {
  const prefs = deps.readPrefs();
  deps.patchVoiceUi({ micMuted: prefs.micMuted || prefs.deafened, deafened: prefs.deafened, camEnabled: prefs.camEnabled, screenEnabled: false });
}

export async function answerIncoming(deps: CallDeps, incoming: IncomingCall): Promise<void> {
  await leaveOtherCall(deps, incoming.threadId);
  const check = await checkCallPrivacy(deps.call, incoming.peer.id);
  if (check.kind === "refused") {
    deps.showError(check.message);
    deps.clearIncoming();
    return;
  }
  if (check.kind === "failed") {
    deps.showError(check.message);
    return;
  }
  writeAnswerRecord(deps);
  deps.clearIncoming();
  deps.navigate(`/dm/${incoming.peer.id}`);
  await deps.connection.joinDmCall(incoming.threadId, { peerId: incoming.peer.id, peerNickname: incoming.peer.nickname, notifyStart: false });
}

// The chat's own banner answers with the peer's profile the chat has read;
// a refusal goes to the chat's error line and the call stays offered.
export async function answerInChat(deps: CallDeps, incoming: IncomingCall, profile: unknown): Promise<void> {
  const check = callAllowedByProfile(profile);
  if (check.kind !== "allowed") {
    deps.showError(check.message);
    return;
  }
  await leaveOtherCall(deps, incoming.threadId);
  writeAnswerRecord(deps);
  deps.clearIncoming();
  await deps.connection.joinDmCall(incoming.threadId, { peerId: incoming.peer.id, peerNickname: incoming.peer.nickname, notifyStart: false });
}

// The peer ended the call of this thread (or declined it): the page leaves
// its side without telling the service again.
export function callEndedOnThread(connection: VoiceConnection, threadId: string): void {
  if (callActive(connection, threadId)) connection.leaveVoice({ notifyRemote: false });
}

// What the chat of a thread shows for calls: the call view while this
// page's call on the thread runs (or is being set up, lost or ended), the
// banner while the peer's call rings and this page is not in it.
export type ChatCallShown = "view" | "banner" | "none";
export function chatCallShown(state: VoiceState, threadId: string, incomingThreadId: string | null): ChatCallShown {
  if (!threadId) return "none";
  if (state.kind === "dm" && state.threadId === threadId && state.status !== "idle") return "view";
  return incomingThreadId === threadId ? "banner" : "none";
}

// The incoming-call ring: two short sine tones at once and every 2400 ms
// until stopped, when its audio context closes.
export type RingAudio = {
  currentTime: number;
  destination: AudioNode;
  createOscillator(): OscillatorNode;
  createGain(): GainNode;
  close(): Promise<void>;
};

export const RING_INTERVAL_MS = 2400;
const RING_NOTES = [
  { offset: 0, frequency: 880 },
  { offset: 0.18, frequency: 660 },
];

export function startRing(createContext: () => RingAudio, timers: { setInterval: (fn: () => void, ms: number) => unknown; clearInterval: (h: unknown) => void }): () => void {
  let ctx: RingAudio | null = null;
  try {
    ctx = createContext();
  } catch {
    return () => {};
  }
  const context = ctx;
  const ring = () => {
    try {
      const start = context.currentTime;
      for (const note of RING_NOTES) {
        const t = start + note.offset;
        const osc = context.createOscillator();
        const gain = context.createGain();
        osc.type = "sine";
        osc.frequency.value = note.frequency;
        gain.gain.setValueAtTime(0.0001, t);
        gain.gain.linearRampToValueAtTime(0.035, t + 0.02);
        gain.gain.linearRampToValueAtTime(0.0001, t + 0.22);
        osc.connect(gain);
        gain.connect(context.destination);
        osc.start(t);
        osc.stop(t + 0.24);
      }
    } catch {
      // a ring that cannot play is skipped
    }
  };
  ring();
  const handle = timers.setInterval(ring, RING_INTERVAL_MS);
  return () => {
    timers.clearInterval(handle);
    void context.close().catch(() => {});
  };
}
