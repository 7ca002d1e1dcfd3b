// Pieces shared by the sidebar's participant rows, the participant panel and
// the dialog of everyone in a voice channel.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";

import { Avatar } from "../../../ui/avatar/Avatar";
import { useVoice } from "../VoiceProvider";
import { HeldSpeakingFlag } from "../presence/heldSpeaking";
import type { ModerationKind, VoiceModeration } from "../presence/moderation";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { useStoreVersion } from "../presence/usePresence";
import { readParticipantPrefs, type ParticipantPrefs } from "../records/participantPrefs";
import { initials } from "../roomView/tiles";
import { onPageEvent } from "../../../service/pageEvents";

export function useParticipantPrefs(userId: string): ParticipantPrefs {
  const subscribe = (fn: () => void) => {
    const offPrefs = onPageEvent("voiceParticipantPrefs", () => fn());
    window.addEventListener("storage", fn);
    return () => {
      offPrefs();
      window.removeEventListener("storage", fn);
    };
  };
  const json = useSyncExternalStore(subscribe, () => JSON.stringify(readParticipantPrefs(userId)));
  return useMemo(() => JSON.parse(json) as ParticipantPrefs, [json]);
}

export function ParticipantAvatar({ entry }: { entry: PresenceEntry }) {
  return <Avatar url={entry.avatar_url ?? ""} name={entry.nickname} initials={initials(entry.nickname)} size={22} className="vl-voice-avatar" />;
}

export function useHeldSpeaking(userId: string, enabled: boolean): boolean {
  const { store } = useVoice();
  useStoreVersion(store);
  const flag = useRef<HeldSpeakingFlag | null>(null);
  const [, redraw] = useState(0);
  if (!flag.current) flag.current = new HeldSpeakingFlag(userId, store, () => performance.now());
  const speaking = store.getState().speakingUserIds.includes(userId);
  useEffect(() => {
    const f = flag.current!;
    const before = f.displayed;
    f.update(speaking, enabled);
    if (f.displayed !== before) redraw((n) => n + 1);
    // A held flag turns off later; look again when it would.
    const t = setTimeout(() => redraw((n) => n + 1), 260);
    return () => clearTimeout(t);
  }, [speaking, enabled]);
  useEffect(() => () => flag.current?.dispose(), []);
  return flag.current.displayed;
}

// A participant's own flags: for the channel the user is connected to, the
// room's live flags win over the feed's.
export function useShownFlags(entry: PresenceEntry, connectedHere: boolean): PresenceEntry {
  const { store } = useVoice();
  useStoreVersion(store);
  if (!connectedHere) return entry;
  const selfMuted = store.selfMuted(entry.user_id) ?? entry.self_muted;
  const selfDeafened = store.selfDeafened(entry.user_id) ?? entry.self_deafened;
  return selfMuted === entry.self_muted && selfDeafened === entry.self_deafened ? entry : { ...entry, self_muted: selfMuted, self_deafened: selfDeafened };
}

export type ModerationLabels = {
  mute: (serverMuted: boolean) => string;
  deafen: (serverDeafened: boolean) => string;
  disconnect: string;
};

// The moderation buttons the viewer's rights allow for one participant,
// with the pending and failure texts; nothing when he has none of them.
export function ModerationButtons({ moderation, entry, labels }: { moderation: VoiceModeration | null; entry: PresenceEntry; labels: ModerationLabels }) {
  const userId = entry.user_id;
  const may = (kind: ModerationKind) => moderation?.allowed(kind, userId) ?? false;
  const pending = (kind: ModerationKind) => moderation?.pending.has(`${kind}:${userId}`) ?? false;
  if (!moderation || !(may("mute") || may("deafen") || may("disconnect"))) return null;
  const busy = pending("mute") || pending("deafen") || pending("disconnect");
  return (
    <div className="vl-voice-moderation-actions" data-user-id={userId}>
      {may("mute") ? (
        <button type="button" data-action="mute" aria-pressed={entry.server_muted} disabled={pending("mute")} onClick={() => void moderation.toggle("mute", userId)}>
          {pending("mute") ? "Применяем..." : labels.mute(entry.server_muted)}
        </button>
      ) : null}
      {may("deafen") ? (
        <button type="button" data-action="deafen" aria-pressed={entry.server_deafened} disabled={pending("deafen")} onClick={() => void moderation.toggle("deafen", userId)}>
          {pending("deafen") ? "Применяем..." : labels.deafen(entry.server_deafened)}
        </button>
      ) : null}
      {may("disconnect") ? (
        <button type="button" data-action="disconnect" disabled={pending("disconnect")} onClick={() => void moderation.disconnect(userId)}>
          {pending("disconnect") ? "Отключаем..." : labels.disconnect}
        </button>
      ) : null}
      {busy ? <p className="vl-note">Изменение применяется на сервере</p> : null}
    </div>
  );
}
