// The browser's media-device change (a microphone, speaker or camera
// plugged in or out), for the voice room and the settings alike.

export type DeviceChangeSource = Pick<EventTarget, "addEventListener" | "removeEventListener">;

function browserMediaDevices(): DeviceChangeSource | undefined {
  const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  return typeof devices?.addEventListener === "function" ? devices : undefined;
}

// Calls back on every change until the returned function is called; a
// browser without device events never calls back.
export function watchDeviceChanges(onChange: () => void, source: DeviceChangeSource | undefined = browserMediaDevices()): () => void {
  if (!source) return () => {};
  const listener = () => onChange();
  source.addEventListener("devicechange", listener);
  return () => source.removeEventListener("devicechange", listener);
}
