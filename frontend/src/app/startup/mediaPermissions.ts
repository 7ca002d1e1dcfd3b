// Inside the desktop program: asks once for microphone and camera, so device
// names are known, and tells the page how many devices there are.
import { adapters } from "../../platform/runtime";

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

function warn(text: string) {
  adapters().loggingAdapter.warn(text, "media-permissions");
}

async function enumerate() {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    const count = (kind: MediaDeviceKind) => devices.filter((d) => d.kind === kind).length;
    window.dispatchEvent(
      new CustomEvent("desktop:media-devices-refreshed", {
        detail: { audioInputs: count("audioinput"), audioOutputs: count("audiooutput"), videoInputs: count("videoinput") },
      }),
    );
  } catch (err) {
    warn(`device enumeration failed: ${message(err)}`);
  }
}

export function primeMediaDevices() {
  const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  if (!devices) {
    warn("mediaDevices.getUserMedia is unavailable");
    return;
  }
  void enumerate();
  if (typeof devices.getUserMedia !== "function") {
    warn("mediaDevices.getUserMedia is unavailable");
    return;
  }
  devices
    .getUserMedia({ audio: true, video: true })
    .then((stream) => {
      for (const track of stream.getTracks()) track.stop();
      return enumerate();
    })
    .catch((err) => warn(`microphone/camera permission request failed: ${message(err)}`));
}
