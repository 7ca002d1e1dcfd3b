// Counts the page's live microphone, camera and screen streams, so the
// updater knows not to restart the program during a call.
import { desktopBridge } from "./desktopBridge";

let live = 0;
let installed = false;

function report() {
  desktopBridge.setCommunicationActivity(live > 0).catch(() => {});
}

// A stream counts once; it ends when its first track ends, or when all its
// tracks have been stopped by the page itself (stop() fires no "ended").
function track(stream: MediaStream) {
  const tracks = stream.getTracks();
  if (tracks.length === 0) return;
  live += 1;
  report();
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    live = Math.max(0, live - 1);
    report();
  };
  for (const t of tracks) {
    t.addEventListener("ended", finish, { once: true });
    const stop = t.stop.bind(t);
    t.stop = () => {
      stop();
      if (tracks.every((each) => each.readyState === "ended")) finish();
    };
  }
}

export function liveStreamCount(): number {
  return live;
}

export function startLiveStreamCounter() {
  if (installed) return;
  installed = true;
  // The host may still hold the flag of an earlier page (reloaded or ended
  // during a call), and reports only follow changes: say once where this
  // page starts.
  report();
  const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  if (!devices) return;
  for (const name of ["getUserMedia", "getDisplayMedia"] as const) {
    const original = devices[name] as ((c?: MediaStreamConstraints) => Promise<MediaStream>) | undefined;
    if (typeof original !== "function") continue;
    const bound = original.bind(devices);
    (devices as unknown as Record<string, unknown>)[name] = async (constraints?: MediaStreamConstraints) => {
      const stream = await bound(constraints);
      track(stream);
      return stream;
    };
  }
}

// Forgets the count and the wrapping (tests).
export function resetLiveStreamCounter() {
  live = 0;
  installed = false;
}
