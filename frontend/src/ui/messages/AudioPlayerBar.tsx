// The chat audio player in the top bar while it is visible.
import { useEffect, useState } from "react";

import { audioPlayerState, clockText, closeAudioPlayer, seekAudio, updateAudioPlayer, type ChatAudioPlayerState } from "./audioPlayer";
import { chatMedia } from "./media";
import { downloadUrl } from "./mediaUrl";
import { onPageEvent } from "../../service/pageEvents";

export function AudioPlayerBar() {
  const [s, setS] = useState<ChatAudioPlayerState>(audioPlayerState);
  const [dragging, setDragging] = useState<number | null>(null);
  useEffect(() => {
    return onPageEvent("chatPlayerState", (detail) => setS(detail as ChatAudioPlayerState));
  }, []);
  if (!s.visible) return null;
  const track = s.queue[s.index];
  const time = dragging ?? s.currentTime;
  return (
    <div className={`vl-audio-player${s.collapsed ? " is-collapsed" : ""}`} data-part="audio-player">
      <button type="button" onClick={() => updateAudioPlayer({ collapsed: !s.collapsed })}>
        {s.collapsed ? "Развернуть плеер" : "Свернуть плеер"}
      </button>
      <span className="vl-audio-title">
        {track?.fileName || "Аудиофайл"} {track?.author ? `· ${track.author}` : ""}
      </span>
      {s.collapsed ? null : (
        <>
          <button type="button" disabled={s.index <= 0} onClick={() => updateAudioPlayer({ index: s.index - 1, currentTime: 0, isPlaying: true })}>
            ‹
          </button>
          <button type="button" onClick={() => updateAudioPlayer({ isPlaying: !s.isPlaying })}>
            {s.isPlaying ? "Пауза" : "Играть"}
          </button>
          <button
            type="button"
            disabled={s.index >= s.queue.length - 1}
            onClick={() => updateAudioPlayer({ index: s.index + 1, currentTime: 0, isPlaying: true })}
          >
            ›
          </button>
          <input
            type="range"
            min={0}
            max={s.duration || 0}
            step={0.1}
            value={time}
            onChange={(e) => {
              const v = Number(e.target.value);
              setDragging(v);
              seekAudio(v);
            }}
            onPointerUp={() => setDragging(null)}
          />
          <span>
            {clockText(time)} / {clockText(s.duration)}
          </span>
          <input type="range" min={0} max={1} step={0.01} value={s.volume} onChange={(e) => updateAudioPlayer({ volume: Number(e.target.value) })} />
          {track ? (
            <a href={downloadUrl(chatMedia(track.url))} referrerPolicy="no-referrer" rel="noreferrer">
              Скачать
            </a>
          ) : null}
        </>
      )}
      <button type="button" onClick={closeAudioPlayer}>
        Закрыть плеер
      </button>
    </div>
  );
}
