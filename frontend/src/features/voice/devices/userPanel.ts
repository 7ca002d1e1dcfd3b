// The logic of the user panel at the foot of the sidebar: who is signed in,
// the status menu, the call card and the microphone and sound buttons.
import type { VoicePrefs, VoicePrefsPatch } from "../../../service/voice/voicePrefs";
import type { VoiceUiRecord } from "../../../service/voice/voiceUi";
import { type PageEventWithoutDetail } from "../../../service/pageEvents";
import { trimmedText } from "../../../lib/decode";

export type UserStatus = "online" | "idle" | "dnd" | "offline";

export const USER_STATUSES: readonly { value: UserStatus; label: string }[] = [
  { value: "online", label: "В сети" },
  { value: "idle", label: "Нет на месте" },
  { value: "dnd", label: "Не беспокоить" },
  { value: "offline", label: "Невидимка" },
];

export type PanelUser = {
  nickname?: string | null;
  username?: string | null;
  email?: string | null;
  status?: string | null;
  avatar_url?: string | null;
  avatarUrl?: string | null;
};

export function panelDisplayName(user: PanelUser | null | undefined): string {
  return trimmedText(user?.nickname) || trimmedText(user?.username) || trimmedText(user?.email).split("@")[0].trim() || "user";
}

export function panelInitials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "U";
  const letters = words.length >= 2 ? [...words[0]][0] + [...words[1]][0] : [...words[0]].slice(0, 2).join("");
  return letters.toUpperCase();
}

export function panelAvatarPath(user: PanelUser | null | undefined): string {
  return trimmedText(user?.avatar_url) || trimmedText(user?.avatarUrl);
}

// The voice connection as the panel sees it (the voice room's connection state).
export type PanelConnection = {
  state: "idle" | "connecting" | "connected" | "disconnecting" | "error";
  serverId?: string | null;
  channelId?: string | null;
  channelName?: string | null;
  dmThreadId?: string | null;
  peerId?: string | null;
};

export function isInCall(c: PanelConnection): boolean {
  if (c.state === "idle") return false;
  return Boolean((c.serverId && c.channelId) || c.dmThreadId);
}

// The raw status text shown by the dot ("in voice" while in a call).
export function panelStatus(user: PanelUser | null | undefined, inCall: boolean): string {
  return trimmedText(user?.status) || (inCall ? "in voice" : "online");
}

export function statusEntry(status: string): { value: UserStatus; label: string } {
  return USER_STATUSES.find((s) => s.value === status) ?? USER_STATUSES[0];
}

export type CallCard = { title: string; subtitle: string; routePath: string };

export function callCard(record: VoiceUiRecord, c: PanelConnection): CallCard {
  const title = trimmedText(record.channelName) || trimmedText(c.channelName) || "Комната";
  const subtitle = c.state === "connected" ? "Звонок" : c.state === "connecting" ? "Подключение" : "В звонке";
  const routePath =
    trimmedText(record.routePath) || (c.dmThreadId ? `/dm/${c.peerId ?? ""}` : `/hub/${c.serverId ?? ""}/channel/${c.channelId ?? ""}`);
  return { title, subtitle, routePath };
}

// The states of the panel's buttons: from the voice record in a call, else
// from the preferences.
export type PanelControls = {
  micMuted: boolean;
  deafened: boolean;
  camEnabled: boolean;
  screenEnabled: boolean;
  serverMuted: boolean;
  serverDeafened: boolean;
  disabled: boolean;
};

export function panelControls(inCall: boolean, c: PanelConnection, record: VoiceUiRecord, prefs: VoicePrefs): PanelControls {
  const disabled = c.state === "connecting";
  if (inCall) {
    return {
      micMuted: record.micMuted === true,
      deafened: record.deafened === true,
      camEnabled: record.camEnabled === true,
      screenEnabled: record.screenEnabled === true,
      serverMuted: record.serverMuted === true,
      serverDeafened: record.serverDeafened === true,
      disabled,
    };
  }
  return {
    micMuted: prefs.micMuted,
    deafened: prefs.deafened,
    camEnabled: prefs.camEnabled,
    screenEnabled: false,
    serverMuted: false,
    serverDeafened: false,
    disabled,
  };
}

export function microphoneTitle(c: Pick<PanelControls, "serverMuted" | "micMuted">): string {
  if (c.serverMuted) return "Микрофон отключён администратором";
  return c.micMuted ? "Включить микрофон" : "Выключить микрофон";
}

export function soundTitle(c: Pick<PanelControls, "serverDeafened" | "deafened">): string {
  if (c.serverDeafened) return "Звук отключён администратором";
  return c.deafened ? "Включить звук" : "Выключить звук";
}

export const cameraTitle = (camEnabled: boolean) => (camEnabled ? "Выключить камеру" : "Включить камеру");
export const screenTitle = (sharing: boolean) => (sharing ? "Остановить трансляцию" : "Трансляция экрана");

// Outside a call the buttons edit the preferences directly.
export function microphoneTogglePatch(prefs: Pick<VoicePrefs, "micMuted" | "deafened">): VoicePrefsPatch {
  return prefs.deafened ? { micMuted: !prefs.micMuted, deafened: false } : { micMuted: !prefs.micMuted };
}

export function soundTogglePatch(prefs: Pick<VoicePrefs, "micMuted" | "deafened">): VoicePrefsPatch {
  const deafened = !prefs.deafened;
  return { deafened, micMuted: deafened ? true : prefs.micMuted };
}

export type PanelActionDeps = {
  raise: (event: PageEventWithoutDetail) => void;
  navigate: (path: string, state?: unknown) => void;
  currentPath: () => string;
  currentQuery: () => string;
  sessionSet: (key: string, value: string) => void;
  updatePrefs: (patch: VoicePrefsPatch) => void;
  setTimer: (callback: () => void, ms: number) => unknown;
};

export function panelActions(deps: PanelActionDeps) {
  return {
    toggleMicrophone(inCall: boolean, prefs: Pick<VoicePrefs, "micMuted" | "deafened">) {
      if (inCall) deps.raise("voiceMicToggle");
      else deps.updatePrefs(microphoneTogglePatch(prefs));
    },
    toggleSound(inCall: boolean, prefs: Pick<VoicePrefs, "micMuted" | "deafened">) {
      if (inCall) deps.raise("voiceDeafenToggle");
      else deps.updatePrefs(soundTogglePatch(prefs));
    },
    toggleCamera() {
      deps.raise("voiceCamToggle");
    },
    screen(sharing: boolean, voiceRoute: string) {
      if (sharing) {
        deps.raise("voiceScreen");
        return;
      }
      if (deps.currentPath() === voiceRoute) {
        deps.raise("voiceScreenOpen");
        return;
      }
      deps.navigate(voiceRoute);
      deps.setTimer(() => deps.raise("voiceScreenOpen"), 100);
    },
    openSettings() {
      const from = deps.currentPath() + deps.currentQuery();
      deps.sessionSet("vl:returnTo", from);
      deps.navigate("/settings", { from });
    },
  };
}
