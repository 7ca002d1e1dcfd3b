// The stream room of a stream channel: its state, launch settings for the
// broadcaster, the viewer and the channel chat beside it.
import { useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { useSearchParams } from "react-router-dom";

import { shellRuntime } from "../../../platform/desktopBridge";
import { currentRuntime } from "../../../platform/runtime";
import { serviceFailureText } from "../../../service/api/failureText";
import { userMessageFor } from "../../../service/api/errors";
import { realtimeClient } from "../../../service/realtime/RealtimeClient";
import { frameFields, holdTopics } from "../../../service/realtime/topics";
import { EVENTS, type RealtimeServerFrame } from "../../../service/contract";
import { topicName } from "../../../service/routes";
import type { ChannelRights } from "../../../service/channelRights";
import { useNarrowWindow } from "../../../ui/useNarrowWindow";
import type { Channel } from "../../../service/community/serverRecords";
import { prepareLaunch, roomState, stopBroadcast, viewerToken } from "../api";
import { COPIED_FOR_MS, defaultProfileKey, inputTypeLabel, maskStreamKey, maskToken, planLabel } from "../launchSettings";
import type { LaunchData, ViewerToken } from "../records";
import { applyRoomRead, EVENT_ERROR_SHOWN_MS, ReadOrder, initialRoomPage, roomView, streamChatRights, viewerCountText, type RoomPageState } from "../roomState";
import { CHAT_WIDTH_KEY, draggedChatWidth, readChatWidth, viewerServerUrl } from "../viewer";
import { FullScreenController, isFullScreenActive, type FullScreenEnv } from "../../../ui/fullScreen/fullScreen";
import { shellWindowOf, takesWindowFullScreen, WINDOW_STATE_EVENT, windowLeftFullScreen } from "../windowFullScreen";
import { StreamViewer } from "./StreamViewer";
import "./streams.css";
import { emitPageEvent } from "../../../service/pageEvents";

const errorText = serviceFailureText;
const announceFullscreen = (on: boolean) => emitPageEvent("streamRoomFullscreen", { fullscreen: on });

function startedText(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return "";
  return new Date(t).toLocaleString("ru-RU", { hour: "2-digit", minute: "2-digit", day: "numeric", month: "short" });
}

function CopyValue({ label, value, shown }: { label: string; value: string; shown: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return (
    <div className="vl-launch-value" data-field={label}>
      <span>{label}</span>
      <code>{shown}</code>
      <button
        type="button"
        onClick={() =>
          navigator.clipboard.writeText(value).then(
            () => {
              setCopied(true);
              if (timer.current) clearTimeout(timer.current);
              timer.current = setTimeout(() => setCopied(false), COPIED_FOR_MS);
            },
            () => undefined,
          )
        }
      >
        {copied ? "Скопировано" : "Скопировать"}
      </button>
    </div>
  );
}

function LaunchSettings(props: {
  page: RoomPageState;
  profile: string;
  setProfile: (k: string) => void;
  launch: (refresh: boolean) => void;
  stop: () => void;
  stopping: boolean;
  refreshing: boolean;
}) {
  const room = props.page.room!;
  const data = props.page.launchData;
  const selected = room.available_profiles.find((p) => p.key === props.profile);
  const busy = props.page.launching || props.stopping;
  return (
    <section className="vl-launch-settings" data-part="stream-settings">
      <h2>Настройки эфира</h2>
      <p>Получите данные подключения, обновите ключи или завершите трансляцию вручную.</p>
      <h3>Запуск трансляции</h3>
      <p>Комната для стрима готова.</p>
      <p>Основной способ подключения — WHIP. Для резервного сценария доступен RTMP. На сервере одновременно может идти только один эфир.</p>
      <div>
        Тариф <strong>{planLabel(room.plan)}</strong>
      </div>
      <label>
        Качество запуска
        <select value={props.profile} onChange={(e) => props.setProfile(e.target.value)}>
          {room.available_profiles.map((p) => (
            <option key={p.key} value={p.key}>
              {p.label}
            </option>
          ))}
        </select>
      </label>
      {selected ? (
        <div>
          Лимит входящего bitrate: <strong>{selected.max_bitrate_kbps} kbps</strong>
        </div>
      ) : null}
      <h3>Доступ стримеру</h3>
      <button type="button" name="launch" disabled={props.page.launching} onClick={() => props.launch(false)}>
        {props.page.launching && !props.refreshing ? "Готовим ключи…" : "Получить данные подключения"}
      </button>
      <p className="vl-note">Если эфир уже запущен кем-то ещё, сервер вернёт понятную ошибку и второй стрим не стартует.</p>
      <button type="button" name="refresh-keys" disabled={busy} onClick={() => props.launch(true)}>
        {props.page.launching && props.refreshing ? "Обновляем…" : "Обновить ключи"}
      </button>
      {room.is_live ? (
        <button type="button" name="stop" disabled={busy} onClick={props.stop}>
          {props.stopping ? "Завершаем…" : "Завершить трансляцию"}
        </button>
      ) : null}
      {props.page.launchError ? <p className="vl-error">{props.page.launchError}</p> : null}
      {data ? <LaunchDataView data={data} /> : null}
    </section>
  );
}

function LaunchDataView({ data }: { data: LaunchData }) {
  return (
    <div className="vl-launch-data">
      <div>
        <h4>WHIP</h4>
        <small>в режиме WHIP · Сервер + token</small>
        <CopyValue label="WHIP URL" value={data.whip_url} shown={data.whip_url || "—"} />
        <CopyValue label="WHIP Token" value={data.whip_token} shown={maskToken(data.whip_token)} />
      </div>
      <div>
        <h4>RTMP</h4>
        <small>C пользовательским RTMP-сервисом · Сервер + ключ</small>
        <CopyValue label="RTMP URL" value={data.rtmp_url} shown={data.rtmp_url || "—"} />
        <CopyValue label="RTMP Stream Key" value={data.rtmp_stream_key} shown={maskStreamKey(data.rtmp_stream_key)} />
      </div>
    </div>
  );
}

// The room's chat, the channel chat of the page that shows the room.
export type StreamChatProps = { channelId: string; channelName: string; plan: string } & Record<"canRead" | "canWrite" | "canAttachFiles" | "canManageMessages", boolean>;

export function StreamRoom(props: { serverId: string; channel: Channel; plan: string; rights: ChannelRights; chat: ComponentType<StreamChatProps> }) {
  const { serverId, channel } = props;
  const channelId = channel.id;
  const [search, setSearch] = useSearchParams();
  const [page, setPage] = useState<RoomPageState>(initialRoomPage);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState("");
  const [token, setToken] = useState<ViewerToken | null>(null);
  const [tokenError, setTokenError] = useState("");
  const [tokenLoading, setTokenLoading] = useState(false);
  const [profile, setProfile] = useState("");
  const [stopping, setStopping] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  // On a narrow screen the chat starts hidden and, once opened, takes the
  // viewer's place (the viewer stays connected underneath).
  const narrow = useNarrowWindow();
  const [chatOpen, setChatOpen] = useState(() => !narrow);
  useEffect(() => setChatOpen(!narrow), [narrow]);
  const [chatWidth, setChatWidth] = useState(() => readChatWidth(localStorage.getItem(CHAT_WIDTH_KEY)));
  const ids = { serverId, channelId };
  const idsRef = useRef(ids);
  idsRef.current = ids;
  const settingsParam = search.get("stream") === "settings";
  const settingsParamRef = useRef(settingsParam);
  settingsParamRef.current = settingsParam;
  const wasLive = useRef(false);
  // Bumped whenever the room changes or closes: an action's answer counts
  // only for the room it was started in.
  const generation = useRef(0);

  // Full screen: the room's own pseudo full screen on wide screens; on
  // narrow ones the viewer through the window's full screen.
  const platform = String(currentRuntime()?.platform ?? "");
  const fullEnv = useMemo<FullScreenEnv>(() => ({ shell: shellWindowOf(shellRuntime(), document.documentElement), doc: document }), []);
  const full = useMemo(() => new FullScreenController(fullEnv), [fullEnv]);
  const roomRef = useRef<HTMLElement>(null);
  const [pseudo, setPseudoShown] = useState(false);
  const pseudoRef = useRef(false);
  const setPseudo = useCallback(
    (on: boolean) => {
      if (pseudoRef.current === on) return;
      pseudoRef.current = on;
      setPseudoShown(on);
      if (takesWindowFullScreen(platform)) full.setFullScreenState(on, roomRef.current, true, platform);
      announceFullscreen(on);
    },
    [full, platform],
  );
  const [windowFull, setWindowFull] = useState(() => isFullScreenActive(fullEnv, platform));
  useEffect(() => {
    const refresh = () => setWindowFull(isFullScreenActive(fullEnv, platform));
    document.addEventListener("fullscreenchange", refresh);
    window.addEventListener(WINDOW_STATE_EVENT, refresh);
    return () => {
      document.removeEventListener("fullscreenchange", refresh);
      window.removeEventListener(WINDOW_STATE_EVENT, refresh);
    };
  }, [fullEnv, platform]);

  const order = useRef(new ReadOrder());
  const read = useCallback(async () => {
    const asked = idsRef.current.channelId;
    const answered = order.current.start();
    try {
      const room = await roomState(idsRef.current);
      if (asked !== idsRef.current.channelId || !answered()) return;
      setLoadError("");
      setPage((p) => {
        wasLive.current = p.room?.is_live === true;
        return applyRoomRead(p, room);
      });
      setProfile((k) => k || defaultProfileKey(room.available_profiles));
      emitPageEvent("streamRoomState", { serverId: idsRef.current.serverId, channelId: asked, isLive: room.is_live });
    } catch (e) {
      if (asked === idsRef.current.channelId && answered()) setLoadError(errorText(e, "Не удалось загрузить стрим-комнату"));
    } finally {
      if (asked === idsRef.current.channelId) setLoading(false);
    }
  }, []);

  // The settings follow the route's query parameter.
  useEffect(() => setPage((p) => ({ ...p, settingsOpen: settingsParam })), [settingsParam]);
  const setSettings = useCallback(
    (open: boolean) =>
      setSearch(
        (current) => {
          const next = new URLSearchParams(current);
          if (open) next.set("stream", "settings");
          else next.delete("stream");
          return next;
        },
        { replace: true },
      ),
    [setSearch],
  );
  // The room going offline while the settings are open closes them.
  const closedByRead = page.room !== null && !page.settingsOpen && settingsParam && !page.room.is_live && wasLive.current;
  useEffect(() => {
    if (!closedByRead) return;
    wasLive.current = false;
    setSettings(false);
  });

  useEffect(() => {
    generation.current += 1;
    // A room opened with the settings asked for in its address shows them.
    setPage({ ...initialRoomPage, settingsOpen: settingsParamRef.current });
    setLoading(true);
    setLoadError("");
    setToken(null);
    setTokenError("");
    setProfile("");
    setStopping(false);
    setRefreshing(false);
    void read();
    let errorTimer: ReturnType<typeof setTimeout> | null = null;
    const onEvent = (frame: RealtimeServerFrame) => {
      const data = frameFields(frame);
      if (String(data.channel_id ?? "") !== channelId) return;
      if (frame.type === EVENTS.streamRoomError) {
        const message = String(data.message ?? "").trim();
        setPage((p) => ({ ...p, eventError: message ? userMessageFor(0, null, message) : null }));
        if (errorTimer) clearTimeout(errorTimer);
        errorTimer = setTimeout(() => setPage((p) => ({ ...p, eventError: null })), EVENT_ERROR_SHOWN_MS);
      }
      void read();
    };
    const topic = holdTopics(realtimeClient(), [topicName("serverStreamRoom", { serverId })], () => onEvent, undefined, { keepOnClose: true });
    return () => {
      topic.stop();
      generation.current += 1;
      if (errorTimer) clearTimeout(errorTimer);
      // Leaving the room ends its full screen and gives the window back.
      setPseudo(false);
      announceFullscreen(false);
    };
  }, [serverId, channelId, read, setPseudo]);

  const live = page.room?.is_live === true;
  const canWatch = page.room?.can_watch === true;
  useEffect(() => {
    if (!live || !canWatch) {
      setToken(null);
      return;
    }
    let alive = true;
    setTokenLoading(true);
    setTokenError("");
    viewerToken(idsRef.current).then(
      (t) => alive && setToken(t),
      (e) => alive && setTokenError(errorText(e, "Не удалось открыть трансляцию")),
    ).finally(() => alive && setTokenLoading(false));
    return () => {
      alive = false;
    };
  }, [live, canWatch, channelId]);

  const launch = async (refresh: boolean) => {
    const started = generation.current;
    setRefreshing(refresh);
    setPage((p) => ({ ...p, launching: true, launchError: null }));
    try {
      const data = await prepareLaunch(idsRef.current, profile || defaultProfileKey(page.room?.available_profiles ?? []), refresh);
      if (started !== generation.current) return;
      setPage((p) => ({ ...p, launching: false, launchData: data }));
      if (!settingsParamRef.current) setSettings(true);
    } catch (e) {
      if (started !== generation.current) return;
      setPage((p) => ({ ...p, launching: false, launchError: errorText(e, "Не удалось подготовить стрим") }));
    }
  };

  const stop = async () => {
    const started = generation.current;
    setStopping(true);
    try {
      await stopBroadcast(idsRef.current);
      if (started !== generation.current) return;
      setToken(null);
      await read();
    } catch (e) {
      if (started !== generation.current) return;
      setPage((p) => ({ ...p, launchError: errorText(e, "Не удалось завершить трансляцию") }));
    } finally {
      if (started === generation.current) setStopping(false);
    }
  };

  const toggleFullscreen = (viewer: HTMLElement | null) => {
    if (narrow) full.toggleFullScreenState(viewer, platform);
    else setPseudo(!pseudoRef.current);
  };
  // While it lasts: Escape ends it, the page does not scroll, and on the
  // platforms where it took the window to full screen the window leaving
  // full screen ends it too.
  useEffect(() => {
    if (!pseudo) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setPseudo(false);
    };
    const onWindow = (e: Event) => {
      if (takesWindowFullScreen(platform) && windowLeftFullScreen((e as CustomEvent).detail, platform)) setPseudo(false);
    };
    const onDocument = () => {
      if (takesWindowFullScreen(platform) && !document.fullscreenElement) setPseudo(false);
    };
    const root = document.documentElement;
    const overflow = root.style.overflow;
    root.style.overflow = "hidden";
    window.addEventListener("keydown", onKey);
    window.addEventListener(WINDOW_STATE_EVENT, onWindow);
    document.addEventListener("fullscreenchange", onDocument);
    return () => {
      root.style.overflow = overflow;
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(WINDOW_STATE_EVENT, onWindow);
      document.removeEventListener("fullscreenchange", onDocument);
    };
  }, [pseudo, platform, setPseudo]);

  const view = roomView(page, loading);
  // The room's full screen ends when there is no live view to fill it with,
  // or the screen turns narrow.
  const liveView = view.kind === "live";
  useEffect(() => {
    if (!liveView || narrow) setPseudo(false);
  }, [liveView, narrow, setPseudo]);
  const room = page.room;
  const chatRights = room ? streamChatRights(room) : null;
  const Chat = props.chat;
  const chat = chatRights ? (
    <Chat
      channelId={channelId}
      channelName={channel.name}
      canRead={chatRights.canRead}
      canWrite={chatRights.canWrite}
      canAttachFiles={chatRights.canAttachFiles}
      canManageMessages={chatRights.canManageMessages}
      plan={props.plan}
    />
  ) : null;

  const startDrag = (e: React.PointerEvent) => {
    const startX = e.clientX;
    const startWidth = chatWidth;
    const move = (ev: PointerEvent) => {
      const w = draggedChatWidth(startWidth, startX, ev.clientX);
      setChatWidth(w);
      localStorage.setItem(CHAT_WIDTH_KEY, String(w));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
  };

  let body;
  if (view.kind === "loading") {
    body = (
      <div className="vl-stream-note">
        <strong>Открываем эфирную комнату</strong>
        <span>Собираем данные канала и готовим интерфейс для просмотра или запуска трансляции.</span>
      </div>
    );
  } else if (view.kind === "missing") {
    body = <div className="vl-stream-note">{loadError || "Стрим-комната не найдена"}</div>;
  } else if (view.kind === "settings") {
    body = <LaunchSettings page={page} profile={profile} setProfile={setProfile} launch={(r) => void launch(r)} stop={() => void stop()} stopping={stopping} refreshing={refreshing} />;
  } else if (view.kind === "preparing" || view.kind === "waiting-for-video") {
    body =
      view.kind === "preparing" ? (
        <div className="vl-stream-note">
          <strong>Готовим подключение</strong>
          <span>Создаём или обновляем данные подключения. Как только они будут готовы, можно сразу запускать эфир.</span>
        </div>
      ) : (
        <div className="vl-stream-note">
          <strong>Ждём видеопоток</strong>
          <span>Ключи уже подготовлены. Запустите трансляцию в OBS или другом энкодере, и картинка появится автоматически.</span>
        </div>
      );
  } else if (view.kind === "offline") {
    body = (
      <div className="vl-stream-offline-page">
        {view.error ? <p className="vl-error">{view.error}</p> : null}
        {view.broadcaster ? (
          <div className="vl-stream-note" data-part="stream-offline">
            <strong>Эфир офлайн</strong>
            <span>Можно сразу открыть настройки эфира и подготовить новый запуск.</span>
            <span>Ключи подключения, профиль качества и завершение зависшего эфира собраны в одном месте.</span>
            <button type="button" onClick={() => setSettings(true)}>
              Настройки эфира
            </button>
          </div>
        ) : null}
        {chat}
      </div>
    );
  } else {
    const serverUrl = token ? viewerServerUrl(token.url, window.location) : null;
    body = (
      <div className={`vl-stream-live${pseudo ? " is-fullscreen" : ""}${narrow ? " is-narrow" : ""}`}>
        {narrow ? (
          <button type="button" name="stream-chat-toggle" className="vl-stream-narrow-toggle" onClick={() => setChatOpen((o) => !o)}>
            {chatOpen ? "Вернуться к стриму" : "Открыть чат"}
          </button>
        ) : null}
        <div className="vl-stream-main" hidden={narrow && chatOpen}>
          <header className="vl-stream-head">
            <span className="vl-live-mark">ЭФИР</span>
            {view.broadcaster ? <span>Вы ведущий</span> : null}
            <strong>{channel.name}</strong>
            <span>{viewerCountText(room!.viewer_count)}</span>
            <span>{inputTypeLabel(room!.active_input_type)}</span>
            {room!.started_at ? <span>В эфире с {startedText(room!.started_at)}</span> : null}
            {view.broadcaster ? (
              <button type="button" onClick={() => setSettings(true)}>
                Настройки эфира
              </button>
            ) : null}
            {narrow ? null : (
              <button type="button" name="stream-chat-toggle" onClick={() => setChatOpen((o) => !o)}>
                {chatOpen ? "Скрыть чат" : "Показать чат"}
              </button>
            )}
          </header>
          {token && serverUrl ? (
            <StreamViewer url={serverUrl} token={token.token} fullscreen={narrow ? windowFull : pseudo} toggleFullscreen={toggleFullscreen} />
          ) : tokenLoading ? (
            <div className="vl-stream-note">
              <strong>Подключаем просмотр</strong>
              <span>Трансляция уже поднимается. Подождите пару секунд, пока подключится viewer-сессия.</span>
            </div>
          ) : (
            <div className="vl-stream-note">
              <strong>Просмотр недоступен</strong>
              <span>{tokenError || "У вашей роли нет права смотреть эту трансляцию."}</span>
            </div>
          )}
        </div>
        {chatOpen && narrow ? <div className="vl-stream-chat">{chat}</div> : null}
        {chatOpen && !narrow ? (
          <>
            <div className="vl-chat-resizer" role="separator" title="Изменить ширину чата" onPointerDown={startDrag} />
            <div className="vl-stream-chat" style={{ width: chatWidth }}>
              {chat}
            </div>
          </>
        ) : null}
      </div>
    );
  }
  return (
    <section ref={roomRef} className="vl-stream-room" data-part="stream-room" data-view={view.kind} data-channel-id={channelId}>
      {room && loadError ? (
        <p className="vl-error" data-field="load-error">
          {loadError}
        </p>
      ) : null}
      {body}
    </section>
  );
}
