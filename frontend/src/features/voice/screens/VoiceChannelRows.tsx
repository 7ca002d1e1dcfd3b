// The participants under a voice channel of the sidebar: their flags and
// speaking mark, the ten-row limit with the dialog of everyone, and the
// participant panel with local volume and moderation.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";

import { useVoice } from "../VoiceProvider";
import { debugIncrement } from "../presence/debugCounters";
import { HeldSpeakingFlag } from "../presence/heldSpeaking";
import { ACTION_FAILED } from "../presence/moderation";
import { channelRows, participantLabels, type PresenceEntry } from "../presence/presenceList";
import { useServerPresence, useStoreVersion } from "../presence/usePresence";
import { readParticipantPrefs, updateParticipantPrefs, PARTICIPANT_PREFS_EVENT } from "../records/participantPrefs";
import { initials, webAddress } from "../roomView/tiles";
import "./voice.css";

type Props = { serverId: string; channelId: string; channelName?: string };

function useParticipantPrefs(userId: string) {
  const subscribe = (fn: () => void) => {
    window.addEventListener(PARTICIPANT_PREFS_EVENT, fn);
    window.addEventListener("storage", fn);
    return () => {
      window.removeEventListener(PARTICIPANT_PREFS_EVENT, fn);
      window.removeEventListener("storage", fn);
    };
  };
  const json = useSyncExternalStore(subscribe, () => JSON.stringify(readParticipantPrefs(userId)));
  return useMemo(() => JSON.parse(json) as { muted: boolean; volume: number }, [json]);
}

function Avatar({ entry }: { entry: PresenceEntry }) {
  const src = webAddress(entry.avatar_url);
  return src ? <img className="vl-voice-avatar" src={src} alt="" /> : <span className="vl-voice-avatar">{initials(entry.nickname)}</span>;
}

function useHeldSpeaking(userId: string, enabled: boolean): boolean {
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

function ParticipantRow({ entry, connectedHere, onOpen }: { entry: PresenceEntry; connectedHere: boolean; onOpen: (e: PresenceEntry) => void }) {
  const { store } = useVoice();
  const speaking = useHeldSpeaking(entry.user_id, connectedHere);
  const selfMuted = connectedHere ? store.selfMuted(entry.user_id) ?? entry.self_muted : entry.self_muted;
  const selfDeafened = connectedHere ? store.selfDeafened(entry.user_id) ?? entry.self_deafened : entry.self_deafened;
  const labels = participantLabels({ ...entry, self_muted: selfMuted, self_deafened: selfDeafened });
  const open = () => onOpen(entry);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    }
  };
  return (
    <li
      className="vl-voice-row"
      data-user-id={entry.user_id}
      data-speaking={speaking ? "1" : "0"}
      tabIndex={0}
      role="button"
      onClick={open}
      onKeyDown={onKey}
      onContextMenu={(e) => {
        e.preventDefault();
        open();
      }}
    >
      <Avatar entry={entry} />
      <span className="vl-voice-row-name">{entry.nickname}</span>
      {speaking ? <span className="vl-voice-speaking">говорит</span> : null}
      {labels.map((label) => (
        <span key={label} className="vl-voice-flag" title={label} aria-label={label}>
          {label}
        </span>
      ))}
    </li>
  );
}

function ParticipantPanel({ entry, serverId, channelName, onClose }: { entry: PresenceEntry; serverId: string; channelName?: string; onClose: () => void }) {
  const { presence } = useVoice();
  const list = useServerPresence(presence, serverId);
  const live = list.find((e) => e.user_id === entry.user_id) ?? entry;
  const prefs = useParticipantPrefs(entry.user_id);
  const moderation = presence.moderation;
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onPress = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: globalThis.KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("pointerdown", onPress);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerdown", onPress);
      window.removeEventListener("keydown", onKey);
    };
  }, [onClose]);
  const may = (kind: "mute" | "deafen" | "disconnect") => moderation?.allowed(kind, entry.user_id) ?? false;
  const pending = (kind: string) => moderation?.pending.has(`${kind}:${entry.user_id}`) ?? false;
  const anyRight = may("mute") || may("deafen") || may("disconnect");
  const busy = pending("mute") || pending("deafen") || pending("disconnect");
  return (
    <div className="vl-voice-panel" ref={ref} role="dialog" aria-label={live.nickname} data-user-id={entry.user_id}>
      <div className="vl-voice-panel-head">
        <Avatar entry={live} />
        <strong>{live.nickname}</strong>
      </div>
      {channelName ? <div className="vl-voice-panel-channel">{channelName}</div> : null}
      <div className="vl-voice-panel-flags">
        {live.server_muted ? <span>Микрофон сервером</span> : live.self_muted ? <span>Микрофон выкл.</span> : null}
        {live.server_deafened ? <span>Звук сервером</span> : live.self_deafened ? <span>Звук выкл.</span> : null}
      </div>
      <section>
        <h4>Локально для вас</h4>
        <label>
          <input type="checkbox" checked={prefs.muted} onChange={() => updateParticipantPrefs(entry.user_id, { muted: !prefs.muted })} /> Заглушить
        </label>
        <label>
          Громкость пользователя {prefs.volume}%
          <input
            type="range"
            min={0}
            max={200}
            step={5}
            value={prefs.volume}
            onChange={(e) => updateParticipantPrefs(entry.user_id, { volume: Number(e.target.value) })}
          />
        </label>
      </section>
      {anyRight ? (
        <section className="vl-voice-moderation">
          <h4>Управление участником</h4>
          {may("mute") ? (
            <button type="button" disabled={pending("mute")} onClick={() => void moderation!.toggle("mute", entry.user_id)}>
              {pending("mute") ? "Применяем..." : live.server_muted ? "Вернуть микрофон" : "Откл. микрофон на сервере"}
            </button>
          ) : null}
          {may("deafen") ? (
            <button type="button" disabled={pending("deafen")} onClick={() => void moderation!.toggle("deafen", entry.user_id)}>
              {pending("deafen") ? "Применяем..." : "Сервер: откл. звук"}
            </button>
          ) : null}
          {may("disconnect") ? (
            <button
              type="button"
              disabled={pending("disconnect")}
              onClick={() => void moderation!.disconnect(entry.user_id)}
            >
              {pending("disconnect") ? "Отключаем..." : "Отключить"}
            </button>
          ) : null}
          {busy ? <p>Изменение применяется на сервере</p> : null}
          {moderation?.error === ACTION_FAILED ? <p className="vl-voice-error" role="alert">{ACTION_FAILED}</p> : null}
        </section>
      ) : null}
    </div>
  );
}

function AllParticipants({ entries, channelName, selfId, onClose }: { entries: PresenceEntry[]; channelName?: string; selfId: string; onClose: () => void }) {
  return (
    <div className="vl-voice-dialog" role="dialog" aria-label="Участники в голосовом канале">
      <h3>Участники в голосовом канале</h3>
      <p>Все пользователи, которые сейчас в комнате.</p>
      <p>Канал: {channelName ?? ""}</p>
      {entries.length === 0 ? <p>Сейчас никого нет.</p> : null}
      <ul>
        {entries.map((e) => (
          <li key={e.user_id} data-user-id={e.user_id}>
            <Avatar entry={e} /> {e.nickname} {e.server_muted || e.self_muted ? "Заглушен" : ""} {e.server_deafened || e.self_deafened ? "Не слышит" : ""}{" "}
            {e.user_id === selfId ? "Это вы" : "в голосе"}
          </li>
        ))}
      </ul>
      <button type="button" onClick={onClose}>
        Закрыть
      </button>
    </div>
  );
}

export function VoiceChannelRows({ serverId, channelId, channelName }: Props) {
  const { presence, store, connection, voice } = useVoice();
  debugIncrement("sidebarRenderCount");
  const list = useServerPresence(presence, serverId);
  useStoreVersion(store);
  const [panel, setPanel] = useState<PresenceEntry | null>(null);
  const [showAll, setShowAll] = useState(false);
  // The panel and the moderation state re-render with the hub.
  const [, redraw] = useState(0);
  useEffect(() => presence.subscribe(() => redraw((n) => n + 1)), [presence]);
  const stale = store.feedStale();
  const { rows, moreLabel } = channelRows(list, channelId, stale);
  const connectedHere = connection.isConnectedTo(serverId, channelId) && voice.status === "connected";
  const all = channelRows(list, channelId, stale);
  useEffect(() => {
    if (panel && !list.some((e) => e.user_id === panel.user_id && e.channel_id === channelId)) setPanel(null);
  }, [list, panel, channelId]);
  return (
    <div className="vl-voice-rows" data-channel-id={channelId} data-count={all.total}>
      <ul>
        {rows.map((entry) => (
          <ParticipantRow key={entry.user_id} entry={entry} connectedHere={connectedHere} onOpen={setPanel} />
        ))}
      </ul>
      {moreLabel ? (
        <button type="button" className="vl-voice-more" onClick={() => setShowAll(true)}>
          {moreLabel}
        </button>
      ) : null}
      {panel ? <ParticipantPanel entry={panel} serverId={serverId} channelName={channelName} onClose={() => setPanel(null)} /> : null}
      {showAll ? (
        <AllParticipants
          entries={list.filter((e) => e.channel_id === channelId)}
          channelName={channelName}
          selfId={String(presence.selfId())}
          onClose={() => setShowAll(false)}
        />
      ) : null}
    </div>
  );
}
