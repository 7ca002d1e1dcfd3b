// The service's calls of the channel page and the server menu.
import { callRoute } from "../../service/api/client";

export const leaveServer = (serverId: string) => callRoute<unknown>("serverLeave", { params: { serverId } });
export const getBanStatus = (serverId: string) => callRoute<unknown>("serverBanStatus", { params: { serverId } });
export const getPlatformBlockStatus = (serverId: string) => callRoute<unknown>("serverPlatformBlockStatus", { params: { serverId } });
// The server's structure for the names of a voice connection elsewhere.
export const getServerForNames = (serverId: string, signal?: AbortSignal) => callRoute<unknown>("serverGet", { params: { serverId }, signal });
