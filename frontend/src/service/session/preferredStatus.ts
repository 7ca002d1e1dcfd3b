// The presence status the user chose, kept in the page's storage so that the
// next start and the idle watch go back to it.
import type { UserStatus } from "../contract";

export const PREFERRED_STATUS_KEY = "vl:user:preferredStatus";

export function readPreferredStatus(): UserStatus {
  try {
    const value = (window.localStorage.getItem(PREFERRED_STATUS_KEY) ?? "").trim().toLowerCase();
    return value === "idle" || value === "dnd" || value === "offline" ? value : "online";
  } catch {
    return "online";
  }
}

export function storePreferredStatus(status: UserStatus) {
  try {
    window.localStorage.setItem(PREFERRED_STATUS_KEY, status);
  } catch {
    // remembered for this page only
  }
}
