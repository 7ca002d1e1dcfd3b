// The session keys the server settings window keeps.

export const serverAdminStorageKeys = {
  returnTo: (hubId: string | null) => (hubId ? `vl:settings:returnTo:${hubId}` : "vl:settings:returnTo"),
  lastHub: "vl:lastHub",
} as const;

