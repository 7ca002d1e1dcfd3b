// The share flags the panel keeps in the voice record, in line with the
// capture session and the publisher the host reports.
import type { PublisherState, Session } from "./records";
import type { ShareCore } from "./shareCore";
import { shareTexts } from "./texts";
import { hasShareMark, writeShareMark } from "./voiceRecord";

export class VoiceMark {
  // Whether the voice record holds the share mark this panel wrote (the
  // voice room's own publishes may replace its transport label meanwhile).
  private marked = false;

  constructor(
    private readonly core: ShareCore,
    private readonly presetLabel: () => string,
  ) {}

  setSession(session: Session) {
    this.core.update({ session });
    this.mirror();
  }

  setPublisher(publisher: PublisherState) {
    this.core.update({ publisher });
    this.mirror();
  }

  private mirror() {
    const { session, publisher } = this.core.s;
    if (session.state === "idle" || !session.id) this.markNotSharing();
    else if (publisher.readyToPublish || session.nativeTransportReady) this.markSharing(session.includeAudio);
  }

  markSharing(withAudio: boolean) {
    this.marked = true;
    writeShareMark(this.core.deps.local, this.core.deps.events, {
      screenEnabled: true,
      nativeScreenAudioEnabled: withAudio,
      transportLabel: shareTexts.transportLabel,
      screenPresetLabel: this.presetLabel(),
    });
  }

  // Clears only the panel's own mark (written by it, or left by an earlier
  // page): another share's flags are left as they are.
  markNotSharing() {
    if (!this.marked && !hasShareMark(this.core.deps.local)) return;
    this.marked = false;
    writeShareMark(this.core.deps.local, this.core.deps.events, {
      screenEnabled: false,
      nativeScreenAudioEnabled: false,
      transportLabel: undefined,
      screenPresetLabel: undefined,
    });
  }
}
