// What other features and the app use of the layout feature.
export { recordAutoJoinIntent } from "./autoJoin";
export type { ChannelRights } from "./channelRights";
export { useLinger } from "./screens/useLinger";
export { classifyStructureFailure, reportServerUnavailable, type UnavailableDeps } from "./serverUnavailable";
export { isDesktopShell } from "./shell";
export { voiceCardTexts } from "./voiceCard";
