// The viewer of a live stream room: joins the room as a receiver and shows
// the first remote participant's screen share, else camera, else any video,
// with quality, volume, pause and full-screen controls.
import { useEffect, useRef, useState } from "react";

import { LiveKitRoom, RoomEvent, Track, VideoQuality, type RemoteTrackPublication, type Room } from "../../../platform/livekit/livekitPort";
import { effectiveLevelLabel, readViewerQuality, requestedLayer, VIEWER_QUALITY_KEY, type QualityChoice, type ViewerQuality } from "../viewer";

const CONTROLS_HIDE_MS = 1800;
const CONTROLS_LEAVE_MS = 300;
const LAYER = { high: VideoQuality.HIGH, medium: VideoQuality.MEDIUM, low: VideoQuality.LOW } as const;
const CHOICES: Array<[QualityChoice, string]> = [
  ["auto", "Авто"],
  ["high", "Выс."],
  ["medium", "Сред."],
  ["low", "Низк."],
];

// The first received video of a kind (screen share, or any other for the
// camera's kind), whose height tells the effective level of "auto".
function receivedOf(room: Room, kind: keyof ViewerQuality): RemoteTrackPublication | null {
  for (const participant of room.remoteParticipants.values()) {
    for (const p of participant.trackPublications.values()) {
      if (p.kind !== Track.Kind.Video || !p.track) continue;
      if ((p.source === Track.Source.ScreenShare) === (kind === "screen")) return p as RemoteTrackPublication;
    }
  }
  return null;
}

function pickVideo(room: Room): RemoteTrackPublication | null {
  for (const participant of room.remoteParticipants.values()) {
    const videos = [...participant.trackPublications.values()].filter((p) => p.kind === Track.Kind.Video && p.track) as RemoteTrackPublication[];
    const chosen =
      videos.find((p) => p.source === Track.Source.ScreenShare) ?? videos.find((p) => p.source === Track.Source.Camera) ?? videos[0];
    if (chosen) return chosen;
  }
  return null;
}

export function applyPlayback(el: HTMLMediaElement, { volume, paused }: { volume: number; paused: boolean }): void {
  el.volume = volume / 100;
  el.muted = volume === 0;
  if (paused) el.pause();
  else void el.play().catch(() => undefined);
}

export function StreamViewer(props: { url: string; token: string; fullscreen: boolean; toggleFullscreen: (viewer: HTMLElement | null) => void }) {
  const videoRef = useRef<HTMLVideoElement>(null);
  const audioBox = useRef<HTMLDivElement>(null);
  const roomRef = useRef<Room | null>(null);
  const [shown, setShown] = useState<RemoteTrackPublication | null>(null);
  const [hasScreen, setHasScreen] = useState(false);
  const [received, setReceived] = useState<Record<keyof ViewerQuality, RemoteTrackPublication | null>>({ camera: null, screen: null });
  const [quality, setQuality] = useState<ViewerQuality>(() => readViewerQuality(localStorage.getItem(VIEWER_QUALITY_KEY)));
  const [volume, setVolume] = useState(100);
  const [lastVolume, setLastVolume] = useState(100);
  const [paused, setPaused] = useState(false);
  const [controls, setControls] = useState(true);
  const [menu, setMenu] = useState(false);
  const [connection, setConnection] = useState("connecting");
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const qualityRef = useRef(quality);
  qualityRef.current = quality;
  const rootRef = useRef<HTMLDivElement>(null);
  const playbackRef = useRef({ volume, paused });
  playbackRef.current = { volume, paused };

  useEffect(() => {
    const room = new LiveKitRoom({ adaptiveStream: false, dynacast: false });
    roomRef.current = room;
    let alive = true;
    const refresh = () => {
      if (!alive) return;
      for (const participant of room.remoteParticipants.values()) {
        for (const p of participant.trackPublications.values()) {
          if (p.kind !== Track.Kind.Video) continue;
          const pref = p.source === Track.Source.ScreenShare ? qualityRef.current.screen : qualityRef.current.camera;
          (p as RemoteTrackPublication).setVideoQuality(LAYER[requestedLayer(pref)]);
        }
      }
      const next = pickVideo(room);
      setHasScreen([...room.remoteParticipants.values()].some((pt) => [...pt.trackPublications.values()].some((p) => p.source === Track.Source.ScreenShare)));
      setShown(next);
      setReceived({ camera: receivedOf(room, "camera"), screen: receivedOf(room, "screen") });
      // Room audio plays through elements of its own.
      const box = audioBox.current;
      if (box) {
        for (const participant of room.remoteParticipants.values()) {
          for (const p of participant.trackPublications.values()) {
            if (p.kind === Track.Kind.Audio && p.track && !box.querySelector(`[data-sid="${p.trackSid}"]`)) {
              const el = p.track.attach();
              el.dataset.sid = p.trackSid;
              // An element added later plays as the controls say now.
              applyPlayback(el, playbackRef.current);
              box.appendChild(el);
            }
          }
        }
      }
    };
    for (const event of [RoomEvent.TrackSubscribed, RoomEvent.TrackUnsubscribed, RoomEvent.ParticipantConnected, RoomEvent.ParticipantDisconnected, RoomEvent.TrackPublished, RoomEvent.TrackUnpublished]) {
      room.on(event, refresh);
    }
    room.on(RoomEvent.ConnectionStateChanged, (state: string) => alive && setConnection(state));
    room
      .connect(props.url, props.token, { autoSubscribe: true })
      .then(refresh)
      .catch((e: unknown) => alive && setConnection(`failed: ${e instanceof Error ? e.message : String(e)}`));
    return () => {
      alive = false;
      void room.disconnect();
      roomRef.current = null;
    };
  }, [props.url, props.token]);

  useEffect(() => {
    const el = videoRef.current;
    const track = shown?.track;
    if (!el || !track) return;
    track.attach(el);
    return () => {
      track.detach(el);
    };
  }, [shown]);

  // Volume and pause apply to every media element of the viewer.
  useEffect(() => {
    const media = [videoRef.current, ...(audioBox.current?.querySelectorAll("audio, video") ?? [])].filter(Boolean) as HTMLMediaElement[];
    for (const el of media) applyPlayback(el, { volume, paused });
  }, [volume, paused, shown]);

  // The quality menu closes on a press outside the viewer.
  useEffect(() => {
    if (!menu) return;
    const press = (e: PointerEvent) => {
      if (!(e.target instanceof Node) || !rootRef.current?.contains(e.target)) setMenu(false);
    };
    document.addEventListener("pointerdown", press, true);
    return () => document.removeEventListener("pointerdown", press, true);
  }, [menu]);

  const choose = (kind: keyof ViewerQuality, c: QualityChoice) => {
    const next = { ...quality, [kind]: c };
    setQuality(next);
    localStorage.setItem(VIEWER_QUALITY_KEY, JSON.stringify(next));
    qualityRef.current = next;
    const room = roomRef.current;
    if (room) {
      for (const participant of room.remoteParticipants.values()) {
        for (const p of participant.trackPublications.values()) {
          if (p.kind !== Track.Kind.Video) continue;
          const pref = p.source === Track.Source.ScreenShare ? next.screen : next.camera;
          (p as RemoteTrackPublication).setVideoQuality(LAYER[requestedLayer(pref)]);
        }
      }
    }
  };

  useEffect(
    () => () => {
      if (hideTimer.current) clearTimeout(hideTimer.current);
    },
    [],
  );

  const poke = () => {
    setControls(true);
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => {
      setControls(false);
      setMenu(false);
    }, CONTROLS_HIDE_MS);
  };
  const label = (kind: keyof ViewerQuality) => effectiveLevelLabel(quality[kind], received[kind]?.dimensions?.height ?? null);
  const buttonText = [`Видео: ${label("camera")}`, ...(hasScreen ? [`Экран: ${label("screen")}`] : [])].join(" • ");

  return (
    <div
      className="vl-stream-viewer"
      ref={rootRef}
      data-part="stream-viewer"
      data-playing={shown ? "true" : "false"}
      data-connection={connection}
      onPointerMove={poke}
      onPointerDown={poke}
      onPointerEnter={poke}
      onPointerLeave={() => {
        if (hideTimer.current) clearTimeout(hideTimer.current);
        hideTimer.current = setTimeout(() => {
          setControls(false);
          setMenu(false);
        }, CONTROLS_LEAVE_MS);
      }}
    >
      {shown ? (
        <video ref={videoRef} autoPlay playsInline muted={volume === 0} />
      ) : (
        <div className="vl-stream-wait">
          <strong>Ожидаем видеопоток</strong>
          <span>Трансляция уже запущена, но ещё не получили качество слоя.</span>
        </div>
      )}
      <div ref={audioBox} hidden />
      {controls ? (
        <div className="vl-stream-controls">
          <button type="button" onClick={() => setPaused((p) => !p)}>
            {paused ? "Продолжить" : "Пауза"}
          </button>
          <button
            type="button"
            onClick={() => {
              if (volume > 0) {
                setLastVolume(volume);
                setVolume(0);
              } else setVolume(lastVolume || 100);
            }}
          >
            {volume > 0 ? "Выключить звук" : "Включить звук"}
          </button>
          <input
            type="range"
            min={0}
            max={100}
            value={volume}
            aria-label="Громкость трансляции"
            onChange={(e) => {
              const v = Number(e.target.value);
              setVolume(v);
              if (v > 0) setLastVolume(v);
            }}
          />
          <button type="button" title="Качество просмотра" onClick={() => setMenu((m) => !m)}>
            {buttonText}
          </button>
          <button type="button" name="stream-fullscreen" onClick={() => props.toggleFullscreen(rootRef.current)}>
            Экран: {props.fullscreen ? "Свернуть экран" : "На весь экран"}
          </button>
          {menu ? (
            <div className="vl-menu vl-quality-menu">
              {(["camera", ...(hasScreen ? ["screen"] : [])] as Array<keyof ViewerQuality>).map((kind) => (
                <div key={kind}>
                  <div>
                    {kind === "camera" ? "Видео" : "Экран"} · Сейчас: {label(kind)}
                  </div>
                  {CHOICES.map(([c, text]) => (
                    <button type="button" key={c} className={quality[kind] === c ? "is-active" : ""} onClick={() => choose(kind, c)}>
                      {text}
                    </button>
                  ))}
                </div>
              ))}
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
