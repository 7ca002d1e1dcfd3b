// The session keys the server settings window keeps and the notice it
// raises when the user's servers change.

export const serverAdminStorageKeys = {
  returnTo: (hubId: string | null) => (hubId ? `vl:settings:returnTo:${hubId}` : "vl:settings:returnTo"),
  lastHub: "vl:lastHub",
} as const;

export const SERVERS_CHANGED_EVENT = "vl:servers:changed";
