// Everyone in a voice channel, opened from the sidebar's "show all" button:
// per row the flags, the viewer's local hide and volume, and the moderation
// the viewer's rights allow.
import { useVoice } from "../VoiceProvider";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { updateParticipantPrefs } from "../records/participantPrefs";
import { ModerationButtons, ParticipantAvatar, useParticipantPrefs, useShownFlags, type ModerationLabels } from "./participantParts";

const DIALOG_LABELS: ModerationLabels = {
  mute: (muted) => (muted ? "Вернуть голос" : "Заглушить всем"),
  deafen: (deafened) => (deafened ? "Вернуть звук" : "Оглушить"),
  disconnect: "Отключить от звонка",
};

function DialogRow({ entry, self, connectedHere }: { entry: PresenceEntry; self: boolean; connectedHere: boolean }) {
  const { presence } = useVoice();
  const shown = useShownFlags(entry, connectedHere);
  const prefs = useParticipantPrefs(entry.user_id);
  return (
    <li className="vl-voice-dialog-row" data-user-id={entry.user_id}>
      <div className="vl-voice-dialog-who">
        <ParticipantAvatar entry={entry} />
        <strong>{entry.nickname}</strong>
        {shown.server_muted || shown.self_muted ? <span className="vl-voice-tag">Заглушен</span> : null}
        {shown.server_deafened || shown.self_deafened ? <span className="vl-voice-tag">Не слышит</span> : null}
        <span className="vl-note">{self ? "Это вы" : "в голосе"}</span>
      </div>
      <div className="vl-voice-dialog-local">
        <button type="button" data-action="hide" aria-pressed={prefs.muted} onClick={() => updateParticipantPrefs(entry.user_id, { muted: !prefs.muted })}>
          {prefs.muted ? "Скрыт для вас" : "Скрыть для себя"}
        </button>
        <label>
          Громкость {prefs.volume}%
          <input
            type="range"
            min={0}
            max={200}
            step={5}
            value={prefs.volume}
            aria-label={`Громкость: ${entry.nickname}`}
            onChange={(e) => updateParticipantPrefs(entry.user_id, { volume: Number(e.target.value) })}
          />
        </label>
      </div>
      <ModerationButtons moderation={presence.moderation} entry={entry} labels={DIALOG_LABELS} />
      {presence.moderation?.errorFor(entry.user_id) ? (
        <p className="vl-voice-error" role="alert">
          {presence.moderation.errorFor(entry.user_id)}
        </p>
      ) : null}
    </li>
  );
}

export function ParticipantsDialog(props: { entries: PresenceEntry[]; channelName?: string; selfId: string; connectedHere: boolean; onClose: () => void }) {
  const { entries, channelName, selfId, connectedHere, onClose } = props;
  return (
    // Inside the channel's row like the panel: its presses stay here.
    <div className="vl-voice-dialog vl-voice-participants" role="dialog" aria-label="Участники в голосовом канале" onPointerDown={(e) => e.stopPropagation()}>
      <h3>Участники в голосовом канале</h3>
      <p>Все пользователи, которые сейчас в комнате.</p>
      <p>Канал: {channelName ?? ""}</p>
      {entries.length === 0 ? <p>Сейчас никого нет.</p> : null}
      <ul>
        {entries.map((e) => (
          <DialogRow key={e.user_id} entry={e} self={e.user_id === selfId} connectedHere={connectedHere} />
        ))}
      </ul>
      <button type="button" onClick={onClose}>
        Закрыть
      </button>
    </div>
  );
}
