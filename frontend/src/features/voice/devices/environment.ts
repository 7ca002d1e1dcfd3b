// The browser surfaces the device helpers use, behind one injectable record
// so tests can stand in for them.

export type PermissionQuery = (name: string) => Promise<{ state: string }>;

export type DeviceEnvironment = {
  // Absent when the browser cannot enumerate devices.
  enumerateDevices?: () => Promise<MediaDeviceInfo[]>;
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  queryPermission?: PermissionQuery;
  userAgent: string;
  pageProtocol: string;
  pageHostName: string;
  // The engine's own answer to whether the page is secure (absent: unknown).
  secureContext?: boolean;
  // Whether media elements can select a sink (setSinkId).
  elementSinkSupported: boolean;
  // Whether the page runs inside the desktop shell.
  isDesktopShell: () => boolean;
};

// The shell's page runtime carries its window functions; any one of them
// marks the shell.
const SHELL_WINDOW_FUNCTIONS = [
  "WindowIsFullscreen",
  "WindowFullscreen",
  "WindowUnfullscreen",
  "WindowIsMaximised",
  "WindowMaximise",
  "WindowUnmaximise",
];

export function browserDeviceEnvironment(): DeviceEnvironment {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const media = nav?.mediaDevices;
  const permissions = nav?.permissions;
  return {
    enumerateDevices: media?.enumerateDevices ? () => media.enumerateDevices() : undefined,
    getUserMedia: media?.getUserMedia ? (c) => media.getUserMedia(c) : undefined,
    queryPermission: permissions?.query ? (name) => permissions.query({ name: name as PermissionName }) : undefined,
    userAgent: nav?.userAgent ?? "",
    pageProtocol: typeof window === "undefined" ? "" : window.location.protocol,
    pageHostName: typeof window === "undefined" ? "" : window.location.hostname,
    secureContext: typeof window === "undefined" ? false : window.isSecureContext === true,
    elementSinkSupported: typeof HTMLMediaElement !== "undefined" && "setSinkId" in HTMLMediaElement.prototype,
    isDesktopShell: () => {
      if (typeof window === "undefined") return false;
      const runtime = (window as unknown as { vlruntime?: Record<string, unknown> }).vlruntime;
      return typeof runtime === "object" && runtime !== null && SHELL_WINDOW_FUNCTIONS.some((name) => typeof runtime[name] === "function");
    },
  };
}
