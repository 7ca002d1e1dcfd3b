// What other features and the app use of the auth feature.
export { AccountBlockedScreen } from "./AccountBlockedScreen";
export { readPreferredStatus, useAuth } from "./AuthProvider";
export { deviceKind, openOutside, publicOrigin } from "./deviceKind";
