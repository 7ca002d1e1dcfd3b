// The device section of the voice tab: the three lists, the two audio
// permission states and the access requests.
import { deniedPermission, deviceOptions, probePermission, requestAccess, type AskOnce, type AudioKind, type DeviceOption, type PermissionInfo } from "../devices/devices";
import { type DeviceEnvironment } from "../devices/environment";
import { DEFAULT_LABELS } from "./voiceTab";

export type DeviceSection = {
  inputs: DeviceOption[];
  outputs: DeviceOption[];
  cameras: DeviceOption[];
  // The enumerated inputs themselves (the live monitor needs their labels).
  inputDevices: MediaDeviceInfo[];
  permissions: Record<AudioKind, PermissionInfo | null>;
  error: string;
};

const message = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

export function emptySection(): DeviceSection {
  return { inputs: [], outputs: [], cameras: [], inputDevices: [], permissions: { audioinput: null, audiooutput: null }, error: "" };
}

export async function refreshDeviceSection(env: DeviceEnvironment, askOnce: AskOnce): Promise<DeviceSection> {
  const section = emptySection();
  if (!env.enumerateDevices) return { ...section, error: "Браузер не поддерживает выбор устройств." };
  try {
    await env.enumerateDevices();
    for (const kind of ["audioinput", "audiooutput"] as const) {
      let state = await probePermission(env, kind);
      if (state.state !== "ready" && (await askOnce(kind))) state = await probePermission(env, kind);
      section.permissions[kind] = state;
    }
    const all = await env.enumerateDevices();
    const of = (kind: MediaDeviceKind) => all.filter((d) => d.kind === kind);
    section.inputDevices = of("audioinput");
    section.inputs = deviceOptions(section.inputDevices, DEFAULT_LABELS.audioinput);
    section.outputs = deviceOptions(of("audiooutput"), DEFAULT_LABELS.audiooutput);
    section.cameras = deviceOptions(of("videoinput"), DEFAULT_LABELS.videoinput);
    return section;
  } catch (error) {
    return { ...section, error: message(error, "Не удалось получить список устройств") };
  }
}

// "Разрешить доступ" in one device menu; a refused request reads as denied.
export async function requestKindAccess(env: DeviceEnvironment, kind: AudioKind): Promise<PermissionInfo> {
  if (await requestAccess(env, kind)) return probePermission(env, kind);
  return deniedPermission(kind);
}

// "Разрешить устройства": microphone, then camera; "" on success, else the
// line to show.
export async function requestAllDevices(env: Pick<DeviceEnvironment, "getUserMedia">): Promise<string> {
  if (!env.getUserMedia) return "Браузер не поддерживает доступ к устройствам.";
  try {
    for (const constraints of [{ audio: true }, { video: true }]) {
      const stream = await env.getUserMedia(constraints);
      stream.getTracks().forEach((t) => t.stop());
    }
    return "";
  } catch {
    return "Не удалось запросить доступ к микрофону и камере";
  }
}

// In the desktop program, opening the tab asks for microphone and then
// camera access (each stream stopped at once); failures are left to the
// per-menu states the refresh shows.
export async function openingAccess(env: Pick<DeviceEnvironment, "getUserMedia">): Promise<void> {
  if (!env.getUserMedia) return;
  for (const constraints of [{ audio: true }, { video: true }]) {
    try {
      const stream = await env.getUserMedia(constraints);
      stream.getTracks().forEach((t) => t.stop());
    } catch {
      // a refused kind keeps its state
    }
  }
}
