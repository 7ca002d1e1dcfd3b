// What other features and the app use of the auth feature.
export { AccountBlockedScreen } from "./AccountBlockedScreen";
