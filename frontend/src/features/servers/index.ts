// What other features and the app use of the servers feature.
export { getServer, listServers, serverDetails, structureStore } from "./api";
export { unreadStore } from "./pageUnread";
export { defaultChannelRoute } from "./channelTree";
export { hasBit, maskToWire, Permission, planOf, readMask, withBit, type Plan } from "./permissions";
export { parseServerStructure, type Channel, type ServerStructure } from "./records";
export { ChannelSidebar } from "./screens/ChannelSidebar";
export { ServerRail } from "./screens/ServerRail";
export { useServerStructure, useStructureFeed } from "./screens/useServerStructure";
