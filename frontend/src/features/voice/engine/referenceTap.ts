// The playback reference for echo cancellation: what the page plays for the
// remote participants, mixed into one stream. Each element's stream is
// copied into the mix; the element itself keeps playing to the speakers
// (routing the element through the audio graph would take over its output).

type Entry = { source: MediaStreamAudioSourceNode; gain: GainNode };

let context: AudioContext | null = null;
let destination: MediaStreamAudioDestinationNode | null = null;
const entries = new WeakMap<HTMLMediaElement, Entry>();

function ensure(): { context: AudioContext; destination: MediaStreamAudioDestinationNode } {
  if (!context || !destination) {
    context = new AudioContext({ latencyHint: "interactive" });
    destination = context.createMediaStreamDestination();
  }
  return { context, destination };
}

function elementStream(element: HTMLMediaElement): MediaStream | null {
  const src = element.srcObject;
  if (src && typeof MediaStream !== "undefined" && src instanceof MediaStream) return src;
  const capture = (element as HTMLMediaElement & { captureStream?: () => MediaStream }).captureStream;
  return typeof capture === "function" ? capture.call(element) : null;
}

export function syncElement(element: HTMLMediaElement, options: { active: boolean; gain: number }): void {
  const { context: ctx, destination: dest } = ensure();
  let entry = entries.get(element);
  if (!entry) {
    try {
      const stream = elementStream(element);
      if (!stream || stream.getAudioTracks().length === 0) return;
      const source = ctx.createMediaStreamSource(stream);
      const gain = ctx.createGain();
      gain.gain.value = 0;
      source.connect(gain);
      gain.connect(dest);
      entry = { source, gain };
      entries.set(element, entry);
    } catch {
      return;
    }
  }
  if (ctx.state === "suspended") ctx.resume().catch(() => {});
  const target = options.active ? Math.min(2, Math.max(0, Number.isFinite(options.gain) ? options.gain : 0)) : 0;
  try {
    entry.gain.gain.setTargetAtTime(target, ctx.currentTime, 0.03);
  } catch {
    entry.gain.gain.value = target;
  }
}

export function getStream(): MediaStream {
  return ensure().destination.stream;
}
