// The playback reference for echo cancellation: what the page plays for the
// remote participants, mixed into one stream. Each element's stream is
// copied into the mix; the element itself keeps playing to the speakers
// (routing the element through the audio graph would take over its output).

type Entry = { source: MediaStreamAudioSourceNode; gain: GainNode };

let context: AudioContext | null = null;
let destination: MediaStreamAudioDestinationNode | null = null;
// Held strongly: an element's nodes stay in the mix until they are let go.
const entries = new Map<HTMLMediaElement, Entry>();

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

// Lets go of an element's copy (its participant left): its nodes leave the mix.
export function releaseElement(element: HTMLMediaElement): void {
  const entry = entries.get(element);
  if (!entry) return;
  entries.delete(element);
  try {
    entry.source.disconnect();
    entry.gain.disconnect();
  } catch {
    // nodes of a closed context are gone already
  }
}

// Elements taken off the page since they were copied.
function releaseDeparted(except: HTMLMediaElement): void {
  for (const element of [...entries.keys()]) if (element !== except && !element.isConnected) releaseElement(element);
}

export function syncElement(element: HTMLMediaElement, options: { active: boolean; gain: number }): void {
  const { context: ctx, destination: dest } = ensure();
  releaseDeparted(element);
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
