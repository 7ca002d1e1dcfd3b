// The panel of one voice participant, opened from his sidebar row: his
// profile card, the channel, his flags, the viewer's local volume and hide,
// and the moderation the viewer's rights allow.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

import { ProfileCard } from "../../../ui/slots/profileCard";
import { readServerMembers } from "../../../service/community/membersCache";
import { useVoice } from "../VoiceProvider";
import { placeParticipantPanel, samePlacement, type PanelAnchor, type PanelPlacement } from "../presence/panelPlacement";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { useServerPresence } from "../presence/usePresence";
import { updateParticipantPrefs } from "../records/participantPrefs";
import { ModerationButtons, useHeldSpeaking, useParticipantPrefs, useShownFlags, type ModerationLabels } from "./participantParts";

const PANEL_LABELS: ModerationLabels = {
  mute: (muted) => (muted ? "Вернуть микрофон" : "Откл. микрофон на сервере"),
  deafen: () => "Сервер: откл. звук",
  disconnect: "Отключить",
};

export type PanelOrigin = { row: HTMLElement | null; anchor: PanelAnchor };

export function anchorOf(row: HTMLElement): PanelAnchor {
  const rect = row.getBoundingClientRect();
  return { top: rect.top, right: rect.right };
}

// Places the panel from its row and its content's height, and places it
// again on a window resize, on every change inside it and on the two
// animation frames after each (images and fonts settle late).
function usePanelPlacement(origin: PanelOrigin, self: boolean, content: RefObject<HTMLDivElement | null>): PanelPlacement {
  const measure = useCallback(
    (measured: boolean): PanelPlacement => {
      const anchor = origin.row?.isConnected ? anchorOf(origin.row) : origin.anchor;
      const height = measured && content.current ? content.current.scrollHeight : null;
      return placeParticipantPanel({ anchor, viewport: { width: window.innerWidth, height: window.innerHeight }, self, contentHeight: height });
    },
    [origin, self, content],
  );
  const [placement, setPlacement] = useState<PanelPlacement>(() => measure(false));
  const current = useRef(placement);
  useLayoutEffect(() => {
    let frames: number[] = [];
    const apply = () => {
      const next = measure(true);
      if (samePlacement(current.current, next)) return;
      current.current = next;
      setPlacement(next);
    };
    const schedule = () => {
      for (const f of frames) cancelAnimationFrame(f);
      apply();
      const first = requestAnimationFrame(() => {
        apply();
        frames = [requestAnimationFrame(apply)];
      });
      frames = [first];
    };
    schedule();
    const el = content.current;
    const mutations = el ? new MutationObserver(schedule) : null;
    if (el) mutations!.observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
    const sizes = el && typeof ResizeObserver === "function" ? new ResizeObserver(schedule) : null;
    if (el) sizes?.observe(el);
    window.addEventListener("resize", schedule);
    return () => {
      for (const f of frames) cancelAnimationFrame(f);
      mutations?.disconnect();
      sizes?.disconnect();
      window.removeEventListener("resize", schedule);
    };
  }, [measure, content]);
  return placement;
}

export function ParticipantPanel(props: { entry: PresenceEntry; serverId: string; channelName?: string; connectedHere: boolean; origin: PanelOrigin; onClose: () => void }) {
  const { entry, serverId, channelName, connectedHere, origin, onClose } = props;
  const { presence } = useVoice();
  const list = useServerPresence(presence, serverId);
  const live = useShownFlags(list.find((e) => e.user_id === entry.user_id && e.channel_id === entry.channel_id) ?? entry, connectedHere);
  const speaking = useHeldSpeaking(entry.user_id, connectedHere);
  const prefs = useParticipantPrefs(entry.user_id);
  const moderation = presence.moderation;
  const self = entry.user_id === presence.selfId();
  const ref = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const place = usePanelPlacement(origin, self, content);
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
  const fallbackRoles = readServerMembers(serverId)?.[entry.user_id]?.roles ?? [];
  const rights = !self && !!moderation && (["mute", "deafen", "disconnect"] as const).some((k) => moderation.allowed(k, entry.user_id));
  return (
    <div
      className="vl-voice-panel"
      ref={ref}
      role="dialog"
      aria-label={live.nickname}
      data-user-id={entry.user_id}
      data-pinned={place.pinned ? "1" : "0"}
      style={{ left: place.left, top: place.top, width: place.width, height: place.height }}
      // The panel sits inside the channel's row: its presses are not the row's
      // (a slider drag would move the channel while channels are arranged).
      onPointerDown={(e) => e.stopPropagation()}
    >
      <div className="vl-voice-panel-content" ref={content}>
        <ProfileCard serverId={serverId} userId={entry.user_id} fallbackNickname={live.nickname} fallbackRoles={fallbackRoles} onClose={onClose} />
        {channelName ? <div className="vl-voice-panel-channel">{channelName}</div> : null}
        <div className="vl-voice-panel-flags">
          {live.server_muted ? <span>Микрофон сервером</span> : live.self_muted ? <span>Микрофон выкл.</span> : null}
          {live.server_deafened ? <span>Звук сервером</span> : live.self_deafened ? <span>Звук выкл.</span> : null}
          {speaking ? <span className="vl-voice-speaking">говорит</span> : null}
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
        {rights ? (
          <section className="vl-voice-moderation">
            <h4>Управление участником</h4>
            <ModerationButtons moderation={moderation} entry={live} labels={PANEL_LABELS} />
            {moderation?.errorFor(entry.user_id) ? <p className="vl-voice-error" role="alert">{moderation.errorFor(entry.user_id)}</p> : null}
          </section>
        ) : null}
      </div>
    </div>
  );
}
