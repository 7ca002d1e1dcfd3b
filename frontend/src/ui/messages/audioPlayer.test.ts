import { describe, expect, it, vi } from "vitest";

vi.mock("./media", () => ({ chatMedia: (url: string) => url }));

import { audioPlayerState, startAudioPlayback, updateAudioPlayer } from "./audioPlayer";

// The shared element as the page keeps it on the window, with its source loads counted.
function fakeAudio() {
  const audio = {
    loads: 0,
    source: "",
    currentTime: 0,
    paused: true,
    volume: 1,
    seekable: { length: 0, end: () => 0 },
    duration: NaN,
    get src() {
      return this.source;
    },
    set src(value: string) {
      this.loads += 1;
      this.source = value;
      this.currentTime = 0;
    },
    play() {
      this.paused = false;
      return Promise.resolve();
    },
    pause() {
      this.paused = true;
    },
    addEventListener: () => undefined,
  };
  (window as unknown as { __vlChatAudio?: unknown }).__vlChatAudio = audio;
  return audio;
}

const track = (id: string) => ({ id, url: `/media/chat/${id}.mp3`, fileName: `${id}.mp3`, author: "petr", createdAt: "" });

describe("chat audio player", () => {
  it("goes on with the loaded track where it stopped, and loads another one from its start", () => {
    const audio = fakeAudio();
    const queue = [track("a"), track("b")];
    startAudioPlayback(queue, 0);
    expect(audio.loads).toBe(1);
    audio.currentTime = 30;
    updateAudioPlayer({ isPlaying: false });
    expect(audio.paused).toBe(true);

    // "Слушать" on the same track again, and play after a pause.
    startAudioPlayback(queue, 0);
    expect([audio.loads, audio.currentTime, audio.paused]).toEqual([1, 30, false]);
    updateAudioPlayer({ isPlaying: false });
    updateAudioPlayer({ isPlaying: true });
    expect([audio.loads, audio.currentTime, audio.paused]).toEqual([1, 30, false]);

    startAudioPlayback(queue, 1);
    expect([audio.loads, audio.source, audio.currentTime]).toEqual([2, "/media/chat/b.mp3", 0]);
    expect(audioPlayerState()).toMatchObject({ index: 1, visible: true, isPlaying: true });
  });
});
