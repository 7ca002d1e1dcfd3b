// The voice room of a server channel or a call while connected: the tile
// grid with focus and quick actions, the control bar, the screen-share
// picker, and for server rooms the quality policy and telemetry loops.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode, type Ref } from "react";

import { shellRuntime } from "../../../platform/desktopBridge";
import { currentRuntime } from "../../../platform/runtime";
import { lastWindowFlags } from "../../../platform/windowState";
import { useAuth } from "../../../service/session/authContext";
import { Avatar } from "../../../ui/avatar/Avatar";
import { voiceCall } from "../api";
import { FullScreenController, isFullScreenActive } from "../../../ui/fullScreen/fullScreen";
import type { ShellWindow } from "../../../platform/shellWindow";
import { useVoice } from "../VoiceProvider";
import type { VoiceRoomSession } from "../VoiceRoomSession";
import { debugIncrement, debugIncrementFor } from "../../../service/voice/debugCounters";
import { isNativeScreenSender, participantUserId } from "../room/identity";
import type { LocalRoomParticipant, RoomParticipant } from "../room/roomSurface";
import { readVoicePrefs } from "../../../service/voice/voicePrefs";
import { readVoiceUi, patchVoiceUi, type VoiceUiRecord } from "../../../service/voice/voiceUi";
import {
  applyCallQuality,
  applyRoomQuality,
  LEVEL_LABELS,
  PolicyPoller,
  readQualityPref,
  shownLevel,
  streamQualityLabel,
  typedPolicy,
  type PrefLevel,
  type QualityPolicy,
  type QualityPref,
} from "../roomView/quality";
import { TelemetryLoop, telemetryRows } from "../roomView/telemetry";
import { buildTiles, connectionBadge, displayIdentity, gridShape, initials, keptFocus, tileMicMuted, type Tile, type TileMember } from "../roomView/tiles";
import { closeOnOutsidePress, QuickActionsVisibility, type IdleTimers } from "../roomView/quickActions";
import { RoomControls } from "./RoomControls";
import { ScreenSharePicker } from "./ScreenSharePicker";
import "./voice.css";
import { emitPageEvent, onPageEvent, type PageEventWithoutDetail } from "../../../service/pageEvents";

const fire = (event: PageEventWithoutDetail) => emitPageEvent(event);
const HINT_TEXT = "Чтобы передавался звук, выберите вкладку и включите передачу звука вкладки.";
const PSEUDO_PLATFORMS = ["windows", "win32", "darwin", "mac", "macos"];

function useRoomVersion(session: VoiceRoomSession | null): number {
  return useSyncExternalStore(
    (fn) => session?.subscribe(fn) ?? (() => {}),
    () => session?.getVersion() ?? -1,
  );
}

function useVoiceUi(): VoiceUiRecord {
  const [record, setRecord] = useState(readVoiceUi);
  useEffect(() => {
    const on = () => setRecord(readVoiceUi());
    const offRecord = onPageEvent("voiceUi", on);
    window.addEventListener("storage", on);
    return () => {
      offRecord();
      window.removeEventListener("storage", on);
    };
  }, []);
  return record;
}

// The web-view shell's window functions, by role, where the shell has them.
// The shell answers its queries only with a promise, so the two queries read
// the page's own copy of the window state, which the full-screen steps need
// at once.
const SHELL_COMMANDS: Partial<Record<keyof ShellWindow, string>> = {
  enterFullScreen: "WindowFullscreen",
  leaveFullScreen: "WindowUnfullscreen",
  maximise: "WindowMaximise",
  restore: "WindowUnmaximise",
};
const SHELL_QUERIES: Partial<Record<keyof ShellWindow, [string, "fullscreen" | "maximised"]>> = {
  isFullScreen: ["WindowIsFullscreen", "fullscreen"],
  isMaximised: ["WindowIsMaximised", "maximised"],
};
function shellWindow(): ShellWindow | null {
  const runtime = shellRuntime() as Record<string, unknown> | null | undefined;
  if (!runtime) return null;
  const shell: ShellWindow = {};
  for (const [role, name] of Object.entries(SHELL_COMMANDS) as [keyof ShellWindow, string][]) {
    const fn = runtime[name];
    if (typeof fn === "function") shell[role] = () => void Promise.resolve((fn as () => unknown)()).catch(() => {});
  }
  for (const [role, [name, field]] of Object.entries(SHELL_QUERIES) as [keyof ShellWindow, [string, "fullscreen" | "maximised"]][]) {
    if (typeof runtime[name] === "function") shell[role] = () => lastWindowFlags()?.[field] === true;
  }
  return Object.keys(shell).length ? shell : null;
}

function platformName(): string {
  return String(currentRuntime()?.platform ?? "");
}

function participantsOf(session: VoiceRoomSession): { local: LocalRoomParticipant; remotes: RoomParticipant[] } {
  const room = session.room as unknown as { localParticipant: LocalRoomParticipant; remoteParticipants: Map<string, RoomParticipant> };
  return { local: room.localParticipant, remotes: [...room.remoteParticipants.values()] };
}

function TileVideo({ tile }: { tile: Tile }) {
  const ref = useRef<HTMLVideoElement>(null);
  const track = tile.tr?.publication.track as { attach?: (el: HTMLMediaElement) => void; detach?: (el: HTMLMediaElement) => void } | undefined;
  useEffect(() => {
    const el = ref.current;
    if (!el || !track?.attach) return;
    track.attach(el);
    return () => track.detach?.(el);
  }, [track]);
  return <video ref={ref} muted playsInline autoPlay data-vl-voice-media="1" />;
}

type TileProps = {
  tile: Tile;
  local: boolean;
  self: Record<string, unknown> | null;
  members: Record<string, TileMember>;
  speaking: boolean;
  compact: boolean;
  onFocus: () => void;
  actions?: ReactNode;
};

export function VoiceTile({ tile, local, self, members, speaking, compact, onFocus, actions }: TileProps) {
  debugIncrementFor("voiceGridCardRenderCountByUser", participantUserId(tile.displayParticipant));
  const { name, avatar } = displayIdentity(tile.displayParticipant, local, self, members);
  const prefs = readVoicePrefs();
  const muted = tileMicMuted(tile.displayParticipant, local, prefs);
  const quality = tile.participant.connectionQuality;
  const poorSince = useRef<number | null>(null);
  const [, redraw] = useState(0);
  const poor = quality === "poor" || quality === "lost";
  if (poor && poorSince.current === null) poorSince.current = Date.now();
  if (!poor) poorSince.current = null;
  useEffect(() => {
    if (!poor) return;
    const t = setTimeout(() => redraw((n) => n + 1), 4050);
    return () => clearTimeout(t);
  }, [poor]);
  const badge = connectionBadge(quality, poorSince.current, Date.now());
  const kindLabel = tile.kind === "screen" ? "Экран" : tile.kind === "camera" ? "Камера" : "Голос";
  const inShell = !!shellWindow();
  return (
    <div
      className="vl-voice-tile"
      data-tile-kind={tile.kind}
      data-tile-key={tile.key}
      data-identity={tile.displayParticipant.identity}
      data-speaking={speaking ? "1" : "0"}
      role="button"
      tabIndex={0}
      title={inShell ? undefined : tile.kind === "screen" ? "Открыть демонстрацию" : "Открыть участника"}
      onClick={onFocus}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          onFocus();
        }
      }}
    >
      {tile.tr ? (
        <TileVideo tile={tile} />
      ) : (
        <div className="vl-voice-tile-avatar">
          <Avatar url={avatar} name={name} initials={initials(name)} size={64} className="vl-voice-avatar" />
          <span>{name}</span>
          <small>{tile.kind === "camera" ? "Без камеры" : tile.kind === "screen" ? "Экран неактивен" : "Только голос"}</small>
          <small>{muted ? "Микрофон выключен" : "Участник в эфире"}</small>
        </div>
      )}
      <div className="vl-voice-tile-corner">
        <span>{kindLabel}</span>
        <span>{muted ? "Микр. выкл" : "Микр. вкл"}</span>
        {badge ? <span>{badge}</span> : null}
        {!compact && tile.tr ? <span>{tile.kind === "screen" ? "Трансляция экрана" : "Камера включена"}</span> : null}
        {tile.tr ? <span>{name}</span> : null}
      </div>
      {actions}
    </div>
  );
}

type QualityMenuProps = {
  pref: QualityPref;
  policy: QualityPolicy;
  kinds: ("camera" | "screen")[];
  onPick: (kind: "camera" | "screen", level: PrefLevel) => void;
  menuRef: Ref<HTMLDivElement>;
};

function QualityMenu({ pref, policy, kinds, onPick, menuRef }: QualityMenuProps) {
  const choices: [PrefLevel, string][] = [["auto", "Авто"], ["high", "Высокое"], ["medium", "Среднее"], ["low", "Низкое"]];
  return (
    <div className="vl-voice-quality" role="menu" ref={menuRef} data-menu="quality">
      <strong>Качество просмотра</strong>
      <p>Выше текущего лимита сервер и трансляция не дадут подняться.</p>
      {kinds.map((kind) => (
        <div key={kind}>
          <span>{kind === "screen" ? "Экран" : "Видео"}</span> <span>Сейчас: {LEVEL_LABELS[shownLevel(pref[kind], policy[kind])]}</span>
          {choices.map(([level, label]) => (
            <button key={level} type="button" aria-pressed={pref[kind] === level} onClick={() => onPick(kind, level)}>
              {label}
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}

export type VoiceRoomViewProps = {
  serverId?: string;
  channelId?: string;
  serverName?: string;
  channelName?: string;
  plan?: string;
  canSpeak?: boolean;
  showControls?: boolean;
  showParticipantGrid?: boolean;
  suppressEmptyState?: boolean;
  overlay?: ReactNode;
  // A call: the peer, and the chat fold.
  call?: { peerNickname: string; chatCollapsed?: boolean; onToggleChat?: () => void };
  // The quick actions' rest timer; the page's own by default.
  idleTimers?: IdleTimers;
};

export function VoiceRoomView(props: VoiceRoomViewProps) {
  const { serverId = "", channelId = "", serverName = "", channelName = "", plan, canSpeak = true, showControls = true, showParticipantGrid = true, suppressEmptyState = false, overlay, call, idleTimers } = props;
  const { room: session, voice, leaveVoice } = useVoice();
  const { user } = useAuth();
  useRoomVersion(session);
  debugIncrement("voiceGridRenderCount");
  const record = useVoiceUi();
  const isCall = !!call;
  const prefKey = isCall ? "vl:dm:voiceQuality" : `vl:voiceQuality:${serverId}:${channelId}`;
  const hideKey = `vl:voice:hide-own-share:${serverId}:${channelId}`;
  const [pref, setPref] = useState<QualityPref>(() => readStoredPref(prefKey));
  const [hideOwn, setHideOwn] = useState(() => !isCall && localStorage.getItem(hideKey) === "1");
  const [policy, setPolicy] = useState<QualityPolicy>(() => typedPolicy(null));
  const [focus, setFocus] = useState<string | null>(null);
  const [pseudoFull, setPseudoFull] = useState(false);
  const [hint, setHint] = useState(false);
  const [members, setMembers] = useState<Record<string, TileMember>>({});
  const [qualityOpen, setQualityOpen] = useState(false);
  const [actionsShown, setActionsShown] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const qualityRef = useRef<HTMLDivElement>(null);
  const quick = useMemo(() => new QuickActionsVisibility(setActionsShown, idleTimers), [idleTimers]);
  useEffect(() => () => quick.stop(), [quick]);

  // The quality menu closes on a press outside it (its own toggle counts as
  // inside, so a press there only toggles).
  useEffect(() => {
    if (!qualityOpen) return;
    return closeOnOutsidePress(
      document,
      () => [qualityRef.current, ...(rootRef.current?.querySelectorAll("[data-quick='quality']") ?? [])],
      () => setQualityOpen(false),
    );
  }, [qualityOpen]);

  // Another room: its own stored choices, and no cap from the last room's
  // policy until its own answers.
  useEffect(() => {
    setPref(readStoredPref(prefKey));
    setHideOwn(!isCall && localStorage.getItem(hideKey) === "1");
    setPolicy(typedPolicy(null));
  }, [prefKey, hideKey, isCall]);

  // Names on tiles come from the server's members.
  useEffect(() => {
    if (isCall || !serverId) return;
    let alive = true;
    voiceCall("serverMembers", { params: { serverId } })
      .then((answer) => {
        if (!alive) return;
        const items = Array.isArray(answer) ? answer : ((answer as { items?: unknown[] })?.items ?? []);
        const map: Record<string, TileMember> = {};
        for (const m of items as TileMember[]) if (m && typeof m.user_id === "string") map[m.user_id] = m;
        setMembers(map);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [isCall, serverId]);

  useEffect(() => {
    let t: ReturnType<typeof setTimeout> | null = null;
    const on = () => {
      setHint(true);
      if (t) clearTimeout(t);
      t = setTimeout(() => setHint(false), 6000);
    };
    const offHint = onPageEvent("voiceScreenHint", on);
    return () => {
      offHint();
      if (t) clearTimeout(t);
    };
  }, []);

  const participants = session ? participantsOf(session) : null;
  const connected = voice.status === "connected" && session?.room.state === "connected";
  const tiles = useMemo(
    () => (participants ? buildTiles([participants.local, ...participants.remotes], participants.local.sid, hideOwn) : []),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [participants, hideOwn, session?.getVersion()],
  );
  // A hidden own share leaves no screen tile to carry the quick actions: the
  // user's own tile carries them then, so the preview can be shown again.
  const localSid = participants?.local.sid;
  const ownShareHidden =
    !isCall && hideOwn && !!participants && buildTiles([participants.local, ...participants.remotes], participants.local.sid, false).some((t) => t.kind === "screen" && t.displayParticipant.sid === localSid);
  // The loops run while any camera or screen track exists, the own one
  // included when its preview is hidden.
  const hasVideo = participants ? hasVideoTrack([participants.local, ...participants.remotes]) : false;
  const protectedMode = record.voicePriorityMode === "protected";

  // Quality: the policy caps what the page receives and publishes.
  useEffect(() => {
    if (!participants) return;
    if (isCall) applyCallQuality(participants.remotes, pref);
    else applyRoomQuality(participants.local, participants.remotes, pref, policy, protectedMode);
    const hasScreen = tiles.some((t) => t.kind === "screen");
    const hasCamera = tiles.some((t) => t.kind === "camera");
    const label = isCall ? "" : streamQualityLabel(hasScreen, hasCamera, pref, policy);
    if (!isCall && (readVoiceUi().streamQualityLabel ?? "") !== label) patchVoiceUi({ streamQualityLabel: label });
  });

  // The voice record carries the connected server's plan for the screen-share
  // pickers; the browser picker writes it only when a share starts, so the
  // desktop program's own panel would otherwise offer a paid server the free
  // presets.
  useEffect(() => {
    if (isCall || !serverId || !channelId || plan === undefined) return;
    const stored = readVoiceUi();
    if (stored.routePath !== `/hub/${serverId}/channel/${channelId}`) return;
    if ((stored.serverPlan ?? "") !== plan) patchVoiceUi({ serverPlan: plan });
  });

  const loopWhen = useRef<{ connected: () => boolean; visible: () => boolean; hasVideo: () => boolean }>({
    connected: () => false,
    visible: () => document.visibilityState === "visible",
    hasVideo: () => false,
  });
  loopWhen.current.connected = () => connected;
  loopWhen.current.hasVideo = () => hasVideo;
  const prefRef = useRef(pref);
  prefRef.current = pref;

  useEffect(() => {
    if (isCall || !session || !serverId || !channelId) return;
    const timers = { setInterval: (fn: () => void, ms: number) => setInterval(fn, ms), clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>) };
    const when = { connected: () => loopWhen.current.connected(), visible: () => loopWhen.current.visible(), hasVideo: () => loopWhen.current.hasVideo() };
    const poller = new PolicyPoller(voiceCall, { serverId, channelId }, when, setPolicy, timers);
    const telemetry = new TelemetryLoop(
      voiceCall,
      { serverId, channelId },
      when,
      () => {
        const { local, remotes } = participantsOf(session);
        return telemetryRows(local, remotes, prefRef.current, document.visibilityState === "visible");
      },
      () => Date.now(),
      timers,
    );
    poller.start();
    telemetry.start();
    return () => {
      poller.stop();
      telemetry.stop();
    };
  }, [isCall, session, serverId, channelId]);

  const full = useMemo(() => new FullScreenController({ shell: shellWindow(), doc: document as never }), []);
  const setPseudo = (on: boolean) => {
    setPseudoFull(on);
    if (PSEUDO_PLATFORMS.includes(platformName().toLowerCase())) full.setFullScreenState(on, rootRef.current, true, platformName());
  };
  // A room view that goes away in full screen gives the window back.
  const pseudoRef = useRef(pseudoFull);
  pseudoRef.current = pseudoFull;
  useEffect(
    () => () => {
      if (pseudoRef.current && PSEUDO_PLATFORMS.includes(platformName().toLowerCase())) full.setFullScreenState(false, null, true, platformName());
    },
    [full],
  );

  // Focus drops with its tile; the pseudo full screen with the focus.
  const focused = keptFocus(focus, tiles);
  useEffect(() => {
    if (focus && !focused) {
      setFocus(null);
      if (pseudoFull) setPseudo(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focus, focused]);
  useEffect(() => {
    if (focused) quick.poke();
    else quick.stop();
  }, [focused, quick]);
  // Hidden quick actions take their menu with them.
  useEffect(() => {
    if (focused && !actionsShown) setQualityOpen(false);
  }, [focused, actionsShown]);

  useEffect(() => {
    if (!pseudoFull) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setPseudo(false);
    // The window leaving full screen ends the view's: a report of a window
    // that is not (yet) full screen right after the request is no leaving.
    const platform = platformName().toLowerCase();
    let windowFull = isFullScreenActive({ shell: shellWindow(), doc: document as never }, platform);
    const onWindow = (event: Event) => {
      if (!PSEUDO_PLATFORMS.includes(platform)) return;
      const detail = ((event as CustomEvent).detail ?? {}) as { fullscreen?: unknown; maximised?: unknown };
      const full = detail.fullscreen === true || ((platform === "windows" || platform === "win32") && detail.maximised === true);
      if (full) windowFull = true;
      else if (windowFull) setPseudoFull(false);
    };
    // The document leaving its full screen (the browser's own Escape, or
    // the user leaving it elsewhere) ends the view's full screen too.
    const onDocument = () => {
      if (!document.fullscreenElement) setPseudoFull(false);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("desktop:window-state", onWindow);
    document.addEventListener("fullscreenchange", onDocument);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("desktop:window-state", onWindow);
      document.removeEventListener("fullscreenchange", onDocument);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pseudoFull]);

  const pickPref = (kind: "camera" | "screen", level: PrefLevel) => {
    const next = { ...pref, [kind]: level };
    setPref(next);
    localStorage.setItem(prefKey, JSON.stringify(next));
  };
  const toggleHide = () => {
    const next = !hideOwn;
    setHideOwn(next);
    localStorage.setItem(hideKey, next ? "1" : "0");
  };

  const speaking = new Set((session?.room.activeSpeakers ?? []).filter((p) => !isNativeScreenSender(p as never)).map((p) => p.sid));
  const self = (user ?? null) as Record<string, unknown> | null;
  const shape = gridShape(tiles.length, isCall);
  const disconnecting = voice.status === "disconnecting";
  const kinds = (["camera", "screen"] as const).filter((k) => tiles.some((t) => t.kind === k));

  // In the focused view the quick actions come and go with the pointer.
  const quickActions = (tile: Tile) =>
    (tile.kind === "screen" || (tiles.length === 1 && tile.kind !== "avatar") || (ownShareHidden && tile.displayParticipant.sid === localSid)) && (focused !== tile.key || actionsShown) ? (
      <div className="vl-voice-quick" aria-label="Быстрые действия" onClick={(e) => e.stopPropagation()}>
        <button type="button" data-quick="quality" title="Настроить качество видео" onClick={() => setQualityOpen(!qualityOpen)}>
          Качество
        </button>
        {!isCall ? (
          <button type="button" title={hideOwn ? "Показать свою трансляцию" : "Скрыть свою трансляцию"} onClick={toggleHide}>
            {hideOwn ? "Показать" : "Скрыть"}
          </button>
        ) : null}
        <button
          type="button"
          title={pseudoFull ? "Свернуть экран" : "На весь экран"}
          onClick={() => {
            setFocus(tile.key);
            setPseudo(!pseudoFull);
          }}
        >
          Экран
        </button>
      </div>
    ) : null;

  // Back to the grid; a pseudo full screen ends with it (and only then is
  // the window asked to leave its own).
  const unfocus = () => {
    setFocus(null);
    if (pseudoFull) setPseudo(false);
  };

  const renderTile = (tile: Tile) => (
    <VoiceTile
      key={tile.key}
      tile={tile}
      local={participants?.local.sid === tile.displayParticipant.sid}
      self={self}
      members={members}
      speaking={speaking.has(tile.displayParticipant.sid)}
      compact={shape.compact}
      onFocus={() => (focused === tile.key ? unfocus() : setFocus(tile.key))}
      actions={quickActions(tile)}
    />
  );

  const focusedTile = tiles.find((t) => t.key === focused) ?? null;
  const grid = focusedTile ? (
    <div className="vl-voice-focus" title="Нажмите, чтобы вернуться к плиткам" onPointerMove={() => quick.poke()} onClick={(e) => e.target === e.currentTarget && unfocus()}>
      {renderTile(focusedTile)}
    </div>
  ) : tiles.length === 0 ? (
    suppressEmptyState ? null : (
      <div className="vl-voice-empty">
        <strong>Voice</strong>
        <h3>Пока никого нет</h3>
        <p>Когда участники подключатся, здесь появятся их плитки с аватаром, камерой или демонстрацией экрана.</p>
      </div>
    )
  ) : (
    <div className="vl-voice-grid" data-columns={shape.columns} style={{ gridTemplateColumns: `repeat(${shape.columns}, minmax(0, 1fr))` }}>
      {tiles.map(renderTile)}
    </div>
  );

  return (
    <div
      className="vl-voice-room"
      ref={rootRef}
      data-screen={isCall ? "voice-call" : "voice-room"}
      data-status={voice.status}
      data-pseudo-fullscreen={pseudoFull ? "1" : "0"}
      data-actions={focusedTile && !actionsShown ? "hidden" : "shown"}
    >
      {overlay}
      {voice.status === "error" && voice.lastError ? <div className="vl-voice-overlay-error" role="alert">{voice.lastError}</div> : null}
      {isCall ? <h2 className="vl-voice-call-title">{call!.peerNickname}</h2> : null}
      {showParticipantGrid ? grid : null}
      {qualityOpen && kinds.length > 0 ? <QualityMenu pref={pref} policy={policy} kinds={[...kinds]} onPick={pickPref} menuRef={qualityRef} /> : null}
      {hint ? <p className="vl-voice-hint">{HINT_TEXT}</p> : null}
      {disconnecting ? <p className="vl-voice-hint">Отключаемся от звонка…</p> : null}
      {isCall ? (
        <CallControls record={record} disconnecting={disconnecting} onLeave={() => leaveVoice()} call={call!} />
      ) : showControls && (!focusedTile || actionsShown) ? (
        <RoomControls record={record} disconnecting={disconnecting} canSpeak={canSpeak} onLeave={() => leaveVoice()} />
      ) : null}
      {connected && participants ? (
        <ScreenSharePicker
          local={participants.local}
          plan={isCall ? undefined : plan}
          askedPreset={isCall ? "720p60" : undefined}
          serverName={isCall ? "Личные сообщения" : serverName}
          channelName={isCall ? "Личный звонок" : channelName}
          platform={platformName()}
        />
      ) : null}
    </div>
  );
}

function hasVideoTrack(participants: RoomParticipant[]): boolean {
  return participants.some((p) => [...p.trackPublications.values()].some((pub) => pub.kind === "video" && (pub.source === "camera" || pub.source === "screen_share")));
}

function readStoredPref(key: string): QualityPref {
  try {
    return readQualityPref(JSON.parse(localStorage.getItem(key) ?? "null"));
  } catch {
    return readQualityPref(null);
  }
}

function CallControls({ record, disconnecting, onLeave, call }: { record: VoiceUiRecord; disconnecting: boolean; onLeave: () => void; call: NonNullable<VoiceRoomViewProps["call"]> }) {
  return (
    <div className="vl-voice-controls" data-controls="call">
      <button type="button" disabled={disconnecting} onClick={() => fire("voiceMicToggle")}>
        {record.micMuted ? "Включить микрофон" : "Выключить микрофон"}
      </button>
      <button type="button" disabled={disconnecting} onClick={() => fire("voiceDeafenToggle")}>
        {record.deafened ? "Включить звук" : "Выключить звук"}
      </button>
      <button type="button" disabled={disconnecting} onClick={() => fire("voiceCamToggle")}>
        {record.camEnabled ? "Выключить камеру" : "Включить камеру"}
      </button>
      <button type="button" disabled={disconnecting} onClick={() => fire(record.screenEnabled ? "voiceScreen" : "voiceScreenOpen")}>
        {record.screenEnabled ? "Остановить демонстрацию" : "Демонстрация экрана"}
      </button>
      <button type="button" data-danger="1" disabled={disconnecting} onClick={onLeave}>
        Завершить звонок
      </button>
      {call.onToggleChat ? (
        <button type="button" onClick={call.onToggleChat}>
          {call.chatCollapsed ? "Показать чат" : "Скрыть чат"}
        </button>
      ) : null}
    </div>
  );
}
