// Direct-message calls on screen: the incoming-call card with its ring, the
// top bar's call button with the callee's privacy check, and the refusal
// dialog both share.
import { useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router-dom";

import { useOptionalDmWorkspace } from "../../../service/workspace/dmWorkspace";
import { displayName } from "../../../service/workspace/records";
import { voiceCall } from "../api";
import { answerIncoming, CALL_REFUSED_TITLE, declineIncoming, pressCallButton, startRing, type CallDeps, type RingAudio } from "../connection/calls";
import { readVoicePrefs } from "../../../service/voice/voicePrefs";
import { patchVoiceUi } from "../../../service/voice/voiceUi";
import { useVoice } from "../VoiceProvider";
import "./voice.css";

export function useCallDeps(showError: (message: string) => void, clearIncoming: () => void): CallDeps {
  const { connection } = useVoice();
  const navigate = useNavigate();
  return useMemo(
    () => ({
      call: voiceCall,
      connection,
      readPrefs: () => {
        const p = readVoicePrefs();
        return { micMuted: p.micMuted, deafened: p.deafened, camEnabled: p.camEnabled };
      },
      patchVoiceUi,
      clearIncoming,
      navigate,
      showError,
    }),
    [connection, navigate, showError, clearIncoming],
  );
}

export function CallRefusedDialog({ message, onClose }: { message: string | null; onClose: () => void }) {
  if (!message) return null;
  return (
    <div className="vl-voice-dialog" role="alertdialog" aria-label={CALL_REFUSED_TITLE} data-dialog="call-refused">
      <h3>{CALL_REFUSED_TITLE}</h3>
      <p>{message}</p>
      <button type="button" onClick={onClose}>
        Закрыть
      </button>
    </div>
  );
}

// The top bar's call button on an open thread.
export function DmCallButton({ threadId, peer }: { threadId: string | null; peer: { id: string; nickname?: string } }) {
  const { voice } = useVoice();
  const [error, setError] = useState<string | null>(null);
  const deps = useCallDeps(setError, () => {});
  const active = voice.kind === "dm" && voice.threadId === threadId && (voice.status === "connecting" || voice.status === "connected");
  return (
    <>
      <button type="button" data-action="dm-call" disabled={!active && !threadId} onClick={() => threadId && void pressCallButton(deps, threadId, peer)}>
        {active ? "Завершить звонок" : "Позвонить"}
      </button>
      <CallRefusedDialog message={error} onClose={() => setError(null)} />
    </>
  );
}

const ringContext = () => new AudioContext() as unknown as RingAudio;
const ringTimers = {
  setInterval: (fn: () => void, ms: number) => setInterval(fn, ms),
  clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>),
};

// Mounted once for the signed-in page while the workspace holds a call.
export function IncomingCallCard() {
  const workspace = useOptionalDmWorkspace();
  const { voice } = useVoice();
  const incoming = workspace?.incomingCall ?? null;
  const [error, setError] = useState<string | null>(null);
  const clear = useMemo(() => () => workspace?.clearIncomingCall(), [workspace]);
  const deps = useCallDeps(setError, clear);
  const key = incoming ? `${incoming.threadId}:${incoming.createdAt}` : "";
  useEffect(() => (key ? startRing(ringContext, ringTimers) : undefined), [key]);
  if (!incoming) return <CallRefusedDialog message={error} onClose={() => setError(null)} />;
  const busy = voice.status === "connecting" || voice.status === "connected";
  const call = { threadId: incoming.threadId, peer: { id: String(incoming.peer.id), nickname: displayName(incoming.peer) || String(incoming.peer.nickname ?? "") }, startedBy: incoming.startedBy, createdAt: incoming.createdAt };
  return (
    <>
      <div className="vl-voice-incoming" role="dialog" aria-label="Входящий личный звонок" data-card="incoming-call">
        <strong>Входящий личный звонок</strong>
        <span>{call.peer.nickname}</span>
        <p>{busy ? "Текущий активный звонок будет завершен и переключится на новый." : "Открыть диалог и ответить на звонок."}</p>
        <div className="vl-voice-picker-actions">
          <button type="button" onClick={() => void declineIncoming(deps, call)}>
            Скрыть
          </button>
          <button type="button" onClick={() => void answerIncoming(deps, call)}>
            Ответить
          </button>
        </div>
      </div>
      <CallRefusedDialog message={error} onClose={() => setError(null)} />
    </>
  );
}
