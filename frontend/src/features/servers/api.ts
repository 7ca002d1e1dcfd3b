// The service's server, channel, category and unread-count calls, and the
// page-wide server-details cache and structure store built on them (the
// unread store is in pageUnread.ts, off the landing screen's path).
import { callRoute, type AntiAbuseHeaders } from "../../service/api/client";
import { ServerDetailsCache, type ServerDetailsCaller } from "./serverDetailsCache";
import { ServerStructureStore } from "./structureStore";
import type { UnreadCaller } from "./unreadStore";
import type { CategoryReorderItem, ChannelReorderItem } from "./reorder";
import type { ChannelType } from "./records";
import { emitPageEvent } from "../../service/pageEvents";

export const listServers = () => callRoute<unknown>("serversList");
export const getServer = (serverId: string) => callRoute<unknown>("serverGet", { params: { serverId } });
export const getSettingsSummary = (serverId: string) => callRoute<unknown>("serverSettingsSummary", { params: { serverId } });
export const getPermissionsMe = (serverId: string) => callRoute<unknown>("serverPermissionsMe", { params: { serverId } });
export const listRoles = (serverId: string) => callRoute<unknown>("serverRoles", { params: { serverId } });
export const listMembers = (serverId: string) => callRoute<unknown>("serverMembers", { params: { serverId } });

export const createServer = (body: { name: string; tag: string }, antiAbuse: AntiAbuseHeaders) =>
  callRoute<{ server_id?: string; general_channel_id?: string }>("serverCreate", { body, antiAbuse });

export const createChannel = (serverId: string, body: { type: ChannelType; name: string; category_id: string | null }) =>
  callRoute<unknown>("channelCreate", { params: { serverId }, body });
export const editChannel = (serverId: string, channelId: string, body: unknown) =>
  callRoute<unknown>("channelEdit", { params: { serverId, channelId }, body });
export const deleteChannel = (serverId: string, channelId: string) =>
  callRoute<unknown>("channelDelete", { params: { serverId, channelId } });
export const reorderChannels = (serverId: string, items: ChannelReorderItem[]) =>
  callRoute<unknown>("channelsReorder", { params: { serverId }, body: { items } });

export const createCategory = (serverId: string, name: string) =>
  callRoute<unknown>("categoryCreate", { params: { serverId }, body: { name } });
export const renameCategory = (serverId: string, categoryId: string, name: string) =>
  callRoute<unknown>("categoryRename", { params: { serverId, categoryId }, body: { name } });
export const deleteCategory = (serverId: string, categoryId: string) =>
  callRoute<unknown>("categoryDelete", { params: { serverId, categoryId } });
export const reorderCategories = (serverId: string, items: CategoryReorderItem[]) =>
  callRoute<unknown>("categoriesReorder", { params: { serverId }, body: { items } });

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
