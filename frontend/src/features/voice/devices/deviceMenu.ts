// The device menu of the split buttons: its list, permission state and
// access request, and where it opens.
import { updateVoicePrefs } from "../../../service/voice/voicePrefs";
import {
  deniedPermission,
  deviceOptions,
  listDevices,
  probePermission,
  requestAccess,
  type AskOnce,
  type AudioKind,
  type DeviceOption,
  type PermissionInfo,
} from "./devices";
import type { DeviceEnvironment } from "./environment";

export const MEDIA_DEVICES_REFRESHED_EVENT = "desktop:media-devices-refreshed";

export type DeviceMenuState = {
  options: DeviceOption[];
  permission: PermissionInfo | null;
  error: string;
  asking: boolean;
  open: boolean;
};

export type DeviceMenuDeps = {
  env: DeviceEnvironment;
  askOnce: AskOnce;
  kind: AudioKind;
  prefKey: "microphoneId" | "speakerId";
  defaultLabel: string;
  // Subscribes to device changes and the host's refresh event.
  onDevicesChanged: (callback: () => void) => () => void;
  writePref?: (prefKey: "microphoneId" | "speakerId", value: string) => void;
};

const errorText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

function listKey(devices: readonly MediaDeviceInfo[]): string {
  return JSON.stringify(devices.map((d) => [d.deviceId, d.label, d.groupId]));
}

export function browserDevicesChanged(callback: () => void): () => void {
  const media = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  media?.addEventListener?.("devicechange", callback);
  window.addEventListener(MEDIA_DEVICES_REFRESHED_EVENT, callback);
  return () => {
    media?.removeEventListener?.("devicechange", callback);
    window.removeEventListener(MEDIA_DEVICES_REFRESHED_EVENT, callback);
  };
}

export type DeviceMenuModel = {
  state(): DeviceMenuState;
  subscribe(listener: (state: DeviceMenuState) => void): () => void;
  // While mounted the list follows device changes; while open it also asks once.
  mount(): () => void;
  setOpen(open: boolean): Promise<void>;
  refresh(ask: boolean): Promise<void>;
  requestAccess(): Promise<void>;
  choose(value: string): void;
};

export function createDeviceMenuModel(deps: DeviceMenuDeps): DeviceMenuModel {
  const write = deps.writePref ?? ((key, value) => void updateVoicePrefs({ [key]: value }));
  let state: DeviceMenuState = { options: [], permission: null, error: "", asking: false, open: false };
  let key = "";
  const listeners = new Set<(s: DeviceMenuState) => void>();
  const set = (patch: Partial<DeviceMenuState>) => {
    state = { ...state, ...patch };
    listeners.forEach((l) => l(state));
  };

  // Refreshes and access requests overlap (mount, opening, device changes):
  // each takes a number, and only the latest one's answers are applied.
  let latest = 0;
  const stale = (mine: number) => mine !== latest;

  async function list(mine: number): Promise<void> {
    const devices = await listDevices(deps.env, deps.kind);
    if (stale(mine)) return;
    const next = listKey(devices);
    if (next !== key) {
      key = next;
      set({ options: deviceOptions(devices, deps.defaultLabel) });
    }
  }

  function clearList() {
    key = "";
    if (state.options.length > 0) set({ options: [] });
  }

  async function refresh(ask: boolean): Promise<void> {
    const mine = ++latest;
    try {
      let permission = await probePermission(deps.env, deps.kind);
      if (ask && permission.state !== "ready" && (await deps.askOnce(deps.kind))) permission = await probePermission(deps.env, deps.kind);
      if (stale(mine)) return;
      set({ permission, error: "" });
      if (permission.state === "ready") await list(mine);
      else clearList();
    } catch (error) {
      if (!stale(mine)) set({ error: errorText(error, "Не удалось получить список устройств") });
    }
  }

  return {
    state: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    mount() {
      void refresh(false);
      return deps.onDevicesChanged(() => void refresh(state.open));
    },
    async setOpen(open) {
      set({ open });
      if (open) await refresh(true);
    },
    refresh,
    async requestAccess() {
      set({ asking: true, error: "" });
      const mine = ++latest;
      try {
        const granted = await requestAccess(deps.env, deps.kind);
        let permission = await probePermission(deps.env, deps.kind);
        if (!granted && permission.state === "prompt") permission = deniedPermission(deps.kind);
        if (stale(mine)) return;
        set({ permission });
        if (granted || permission.state === "ready") await list(mine);
      } catch (error) {
        if (!stale(mine)) set({ error: errorText(error, "Не удалось запросить доступ к устройствам") });
      } finally {
        set({ asking: false });
      }
    },
    choose(value) {
      write(deps.prefKey, value);
      set({ open: false });
    },
  };
}

// The option in use: the selected id when listed, else "default" (an empty
// id or an unplugged device falls back to the default device).
export function currentChoice(options: readonly DeviceOption[], selectedId: string): DeviceOption | undefined {
  return options.find((o) => o.value === selectedId) ?? options.find((o) => o.value === "default");
}

export function currentChoiceLabel(options: readonly DeviceOption[], selectedId: string, defaultLabel: string): string {
  return currentChoice(options, selectedId)?.label ?? defaultLabel;
}

export type MenuPlacement = { left: number; width: number; bottomAt: number; maxHeight: number };

// The menu opens above its button and stays 12 px inside the window.
export function menuPlacement(
  button: Pick<DOMRect, "left" | "right" | "top">,
  windowSize: { width: number; height: number },
  align: "left" | "right",
): MenuPlacement {
  const width = Math.min(288, Math.max(220, windowSize.width - 24));
  const wanted = align === "right" ? button.right - width : button.left;
  const left = Math.max(12, Math.min(wanted, windowSize.width - 12 - width));
  const bottomAt = Math.max(12, button.top - 8);
  return { left, width, bottomAt, maxHeight: Math.max(220, bottomAt - 12) };
}
