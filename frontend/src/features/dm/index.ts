// What other features and the app use of the dm feature.
export { DmWorkspaceProvider, routePeerId, useDmWorkspace, useOptionalDmWorkspace, type DmWorkspaceValue, type RealtimeFrame } from "./DmWorkspaceProvider";
export { displayName, type Friend, type NotificationItem, type UserRecord } from "./records";
export { DmThreadList } from "./screens/DmThreadList";
export { NotificationList } from "./screens/NotificationList";
