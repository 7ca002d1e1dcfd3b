// What other features and the app use of the dm feature.
export { DmWorkspaceProvider } from "./DmWorkspaceProvider";
export { DmThreadList } from "./screens/DmThreadList";
export { NotificationList } from "./screens/NotificationList";
