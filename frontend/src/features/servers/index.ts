// What other features and the app use of the servers feature.
export { ChannelSidebar } from "./screens/ChannelSidebar";
export { ServerRail } from "./screens/ServerRail";
