// The page-wide player of chat audio attachments: its state in local storage
// and announced to the page, and one shared audio element.
import { chatMedia } from "./media";
import { CHAT_MEDIA_REFERRER_POLICY } from "./mediaUrl";
import { emitPageEvent } from "../../service/pageEvents";

export type AudioTrack = { id: string; url: string; fileName: string; author: string; createdAt: string };

export type ChatAudioPlayerState = {
  visible: boolean;
  collapsed: boolean;
  isPlaying: boolean;
  currentTime: number;
  duration: number;
  volume: number;
  index: number;
  queue: AudioTrack[];
};

export const PLAYER_STATE_KEY = "vl:chat-player-state";
export const PLAYER_VOLUME_KEY = "vl:chat-player-volume";
const DEFAULT_VOLUME = 0.85;

const initial: ChatAudioPlayerState = {
  visible: false,
  collapsed: false,
  isPlaying: false,
  currentTime: 0,
  duration: 0,
  volume: DEFAULT_VOLUME,
  index: 0,
  queue: [],
};

function restored(): ChatAudioPlayerState {
  try {
    const raw = JSON.parse(localStorage.getItem(PLAYER_STATE_KEY) ?? "null") as Partial<ChatAudioPlayerState> | null;
    const volume = Number(localStorage.getItem(PLAYER_VOLUME_KEY));
    const base = raw && typeof raw === "object" ? { ...initial, ...raw, isPlaying: false } : { ...initial };
    if (Number.isFinite(volume) && volume >= 0 && volume <= 1 && localStorage.getItem(PLAYER_VOLUME_KEY) !== null) base.volume = volume;
    if (!Array.isArray(base.queue)) base.queue = [];
    return base;
  } catch {
    return { ...initial };
  }
}

let state: ChatAudioPlayerState | null = null;
let loadedId = "";

export function audioPlayerState(): ChatAudioPlayerState {
  state ??= restored();
  return state;
}

function element(): HTMLAudioElement {
  const w = window as unknown as { __vlChatAudio?: HTMLAudioElement };
  if (!w.__vlChatAudio) {
    const audio = new Audio();
    audio.preload = "metadata";
    (audio as HTMLAudioElement & { referrerPolicy?: string }).referrerPolicy = CHAT_MEDIA_REFERRER_POLICY;
    const sync = () => {
      const seekable = audio.seekable.length > 0 ? audio.seekable.end(audio.seekable.length - 1) : 0;
      const duration = Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : seekable;
      write({ isPlaying: !audio.paused, currentTime: audio.currentTime, duration }, false);
    };
    for (const name of ["play", "pause", "timeupdate", "loadedmetadata", "durationchange", "canplay", "progress"]) audio.addEventListener(name, sync);
    audio.addEventListener("ended", () => {
      const s = audioPlayerState();
      if (s.index + 1 < s.queue.length) updateAudioPlayer({ index: s.index + 1, currentTime: 0, isPlaying: true });
      else updateAudioPlayer({ isPlaying: false, currentTime: 0 });
    });
    w.__vlChatAudio = audio;
  }
  return w.__vlChatAudio;
}

// Makes the shared element follow the state.
function apply(s: ChatAudioPlayerState) {
  const track = s.queue[s.index];
  if (!track) return;
  const audio = element();
  if (track.id !== loadedId) {
    loadedId = track.id;
    audio.src = chatMedia(track.url);
    audio.currentTime = s.currentTime;
  } else if (s.currentTime > audio.currentTime) audio.currentTime = s.currentTime;
  audio.volume = s.volume;
  if (s.isPlaying && audio.paused) audio.play().catch(() => write({ isPlaying: false }, false));
  else if (!s.isPlaying && !audio.paused) audio.pause();
}

function write(partial: Partial<ChatAudioPlayerState>, drive: boolean) {
  state = { ...audioPlayerState(), ...partial };
  try {
    localStorage.setItem(PLAYER_STATE_KEY, JSON.stringify(state));
    localStorage.setItem(PLAYER_VOLUME_KEY, String(state.volume));
  } catch {
    // The state then lasts only for this page.
  }
  emitPageEvent("chatPlayerState", state);
  if (drive) apply(state);
}

export function updateAudioPlayer(change: Partial<ChatAudioPlayerState> | ((s: ChatAudioPlayerState) => Partial<ChatAudioPlayerState>)) {
  write(typeof change === "function" ? change(audioPlayerState()) : change, true);
}

export function startAudioPlayback(queue: AudioTrack[], index: number) {
  if (queue.length === 0) return;
  const at = Math.min(Math.max(0, Math.floor(index)), queue.length - 1);
  // The track already in the element goes on from where it was.
  write({ queue, index: at, visible: true, isPlaying: true, currentTime: 0, collapsed: false }, true);
}

export function seekAudio(seconds: number) {
  element().currentTime = seconds;
  write({ currentTime: seconds }, false);
}

export function closeAudioPlayer() {
  element().pause();
  write({ visible: false, isPlaying: false }, false);
}

// Minutes and seconds with two digits each.
export function clockText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "00:00";
  const whole = Math.floor(seconds);
  return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}
