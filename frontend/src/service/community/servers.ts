// The service's server reads the whole page shares, and the page-wide
// server-details cache and structure store built on them (the unread store is
// in pageUnread.ts, off the landing screen's path).
import { callRoute } from "../api/client";
import { ServerDetailsCache, type ServerDetailsCaller } from "./serverDetailsCache";
import { ServerStructureStore } from "./structureStore";
import type { UnreadCaller } from "./unreadStore";
import { emitPageEvent } from "../pageEvents";

export const listServers = () => callRoute<unknown>("serversList");
export const getServer = (serverId: string) => callRoute<unknown>("serverGet", { params: { serverId } });
export const getSettingsSummary = (serverId: string) => callRoute<unknown>("serverSettingsSummary", { params: { serverId } });
export const getPermissionsMe = (serverId: string) => callRoute<unknown>("serverPermissionsMe", { params: { serverId } });

export const unreadCaller: UnreadCaller = {
  loadUnreadCounts: () => callRoute<unknown>("channelUnreads"),
  markChannelRead: (channelId: string) => callRoute<unknown>("channelMarkRead", { params: { channelId } }),
};

export const detailsCaller: ServerDetailsCaller = { getServer, getSettingsSummary, getPermissionsMe };

let details: ServerDetailsCache | null = null;
let structure: ServerStructureStore | null = null;

export function serverDetails(): ServerDetailsCache {
  details ??= new ServerDetailsCache(detailsCaller);
  return details;
}

// The open server's structure, shared by the sidebar, the channel page and the
// top bar; a re-read that changes it announces the change to the page.
export function structureStore(): ServerStructureStore {
  structure ??= new ServerStructureStore({
    read: getServer,
    changed: () => emitPageEvent("serversChanged"),
  });
  return structure;
}
