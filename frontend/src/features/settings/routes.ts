// The storage keys the settings window keeps on this device.
export const settingsStorageKeys = {
  privacyExtras: "vl:privacy:extras",
  returnTo: "vl:returnTo",
} as const;
