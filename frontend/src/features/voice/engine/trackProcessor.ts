// The processor the LiveKit microphone track accepts: it runs the graph on
// the track and the audio context the client hands over and exposes the
// graph's output as the processed track.
import type { AudioProcessorOptions, Track, TrackProcessor } from "../../../platform/livekit/livekitPort";
import { VoiceInputEngine, type EngineDeps, type StateListener } from "./inputEngine";
import type { EngineConfig } from "./policy";

export const VOICE_PIPELINE_NAME = "vl-voice-input-pipeline";


export class VoiceInputPipeline implements TrackProcessor<Track.Kind.Audio, AudioProcessorOptions> {
  readonly name = VOICE_PIPELINE_NAME;
  processedTrack?: MediaStreamTrack;
  private engine: VoiceInputEngine | null = null;

  constructor(
    private config: EngineConfig,
    private readonly listener: StateListener,
    private readonly deps: EngineDeps = {},
  ) {}

  async init(opts: AudioProcessorOptions): Promise<void> {
    this.engine?.stop();
    const engine = new VoiceInputEngine(this.config, this.listener, this.deps);
    this.engine = engine;
    this.processedTrack = await engine.start(opts.track, opts.audioContext);
  }

  async restart(opts: AudioProcessorOptions): Promise<void> {
    await this.init(opts);
  }

  updateConfig(config: EngineConfig): void {
    this.config = config;
    this.engine?.updateConfig(config);
  }

  async destroy(): Promise<void> {
    this.engine?.stop();
    this.engine = null;
    this.processedTrack = undefined;
  }
}

export function createVoiceTrackProcessor(config: EngineConfig, listener: StateListener, deps?: EngineDeps): VoiceInputPipeline {
  return new VoiceInputPipeline(config, listener, deps);
}
