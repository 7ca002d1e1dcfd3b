// The microphone test of the settings screens: the stream through the
// microphone gain into an analyser and an output stream.
import type { VoicePrefs } from "../../../service/voice/voicePrefs";
import { microphoneGain } from "./policy";

export type MicTestGraph = {
  context: AudioContext;
  analyser: AnalyserNode;
  stream: MediaStream;
  dispose(): void;
};

export function createMicTestGraph(stream: MediaStream, prefs: VoicePrefs): MicTestGraph {
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const gain = context.createGain();
  gain.gain.value = microphoneGain(prefs.profiles[prefs.selectedProfile]);
  const analyser = context.createAnalyser();
  analyser.fftSize = 512;
  analyser.smoothingTimeConstant = 0.82;
  const output = context.createMediaStreamDestination();
  source.connect(gain);
  gain.connect(analyser);
  gain.connect(output);
  return {
    context,
    analyser,
    stream: output.stream,
    dispose() {
      source.disconnect();
      gain.disconnect();
      analyser.disconnect();
      output.disconnect();
      context.close().catch(() => {});
    },
  };
}
