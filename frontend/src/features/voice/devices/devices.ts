// Media-device lists, the permission probe and the one-time access request.
import type { DeviceEnvironment } from "./environment";
import { outputSelectionSupported } from "./playback";

export type DeviceKind = "audioinput" | "audiooutput" | "videoinput";
export type AudioKind = "audioinput" | "audiooutput";
export type DeviceOption = { value: string; label: string };
export type PermissionStateName = "ready" | "prompt" | "denied" | "unsupported";
export type PermissionInfo = { state: PermissionStateName; message: string };

export async function listDevices(env: Pick<DeviceEnvironment, "enumerateDevices">, kind: DeviceKind): Promise<MediaDeviceInfo[]> {
  if (!env.enumerateDevices) return [];
  const all = await env.enumerateDevices();
  return all.filter((d) => d.kind === kind);
}

type DeviceLike = Pick<MediaDeviceInfo, "kind" | "deviceId" | "label">;

// Menu options: unique by kind and trimmed id (first kept), led by the
// system default unless a device already is "default".
export function deviceOptions(devices: readonly DeviceLike[], defaultLabel: string): DeviceOption[] {
  const seen = new Set<string>();
  const options: DeviceOption[] = [];
  for (const d of devices) {
    const id = (d.deviceId ?? "").trim();
    const key = `${d.kind}\u0000${id}`;
    if (seen.has(key)) continue;
    seen.add(key);
    options.push({ value: id, label: d.label?.trim() ? d.label : defaultLabel });
  }
  if (!options.some((o) => o.value === "default")) options.unshift({ value: "default", label: defaultLabel });
  return options;
}

const TEXTS = {
  audioinput: {
    unsupported: "Этот браузер не поддерживает выбор микрофона.",
    ready: "Доступ к микрофону уже разрешён.",
    prompt: "Разрешите доступ к микрофону, чтобы выбрать устройство ввода.",
    failed: "Нужен доступ к микрофону, чтобы открыть список входа.",
    denied: "Доступ к микрофону не разрешён.",
  },
  audiooutput: {
    unsupported: "Этот браузер не поддерживает выбор устройства вывода.",
    ready: "Список устройств вывода уже доступен.",
    prompt: "Разрешите доступ к аудиоустройствам, чтобы выбрать устройство вывода.",
    failed: "Нужен доступ к аудиоустройствам, чтобы открыть список вывода.",
    denied: "Доступ к устройствам вывода не разрешён.",
  },
} as const;

export function deniedPermission(kind: AudioKind): PermissionInfo {
  return { state: "denied", message: TEXTS[kind].denied };
}

const hasLabels = (devices: readonly MediaDeviceInfo[]) => devices.some((d) => (d.label ?? "").trim() !== "");

export async function probePermission(env: DeviceEnvironment, kind: AudioKind): Promise<PermissionInfo> {
  const t = TEXTS[kind];
  if (!env.enumerateDevices) return { state: "unsupported", message: t.unsupported };
  try {
    if (kind === "audiooutput" && !outputSelectionSupported(env)) {
      if (!env.isDesktopShell()) return { state: "unsupported", message: "Выбор устройства вывода здесь недоступен." };
      return hasLabels(await listDevices(env, "audiooutput"))
        ? { state: "ready", message: "Звук выводится через системное устройство по умолчанию." }
        : {
            state: "prompt",
            message: "Разрешите доступ к аудиоустройствам, чтобы показать список вывода. Без него звук пойдёт через системное устройство по умолчанию.",
          };
    }
    if (kind === "audioinput" && env.queryPermission) {
      let answer: string | undefined;
      try {
        answer = (await env.queryPermission("microphone")).state;
      } catch {
        // browsers without the microphone permission name fall through to enumeration
        answer = undefined;
      }
      if (answer === "denied") return { state: "denied", message: t.denied };
      if (answer === "granted") return { state: "ready", message: t.ready };
    }
    return hasLabels(await listDevices(env, kind)) ? { state: "ready", message: t.ready } : { state: "prompt", message: t.prompt };
  } catch {
    return { state: "prompt", message: t.failed };
  }
}

// Opens the microphone once and stops it at once: browsers reveal device
// labels only after access was granted.
export async function requestAccess(env: Pick<DeviceEnvironment, "getUserMedia">, kind: DeviceKind): Promise<boolean> {
  if ((kind !== "audioinput" && kind !== "audiooutput") || !env.getUserMedia) return false;
  try {
    const stream = await env.getUserMedia({ audio: true });
    stream.getTracks().forEach((track) => track.stop());
    return true;
  } catch {
    return false;
  }
}

export type AskOnce = (kind: DeviceKind) => Promise<boolean>;

// Inside the desktop shell, asks for audio access at most once per kind in
// the page's life.
export function createAskOnce(env: DeviceEnvironment): AskOnce {
  const asked = new Set<AudioKind>();
  return async (kind) => {
    if (kind !== "audioinput" && kind !== "audiooutput") return false;
    if (!env.isDesktopShell() || asked.has(kind)) return false;
    asked.add(kind);
    const probe = await probePermission(env, kind);
    if (probe.state === "ready" || probe.state === "unsupported") return false;
    return requestAccess(env, kind);
  };
}

let pageAskOnce: AskOnce | null = null;

// The page's own ask-once, shared by every menu and settings screen.
export function askOnceForPage(env: DeviceEnvironment): AskOnce {
  if (!pageAskOnce) pageAskOnce = createAskOnce(env);
  return pageAskOnce;
}
