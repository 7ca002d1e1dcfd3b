// The service's server, channel and category edits and the lists the
// sidebar reads, beside the reads the whole page shares.
import { callRoute, type AntiAbuseHeaders } from "../../service/api/client";
import type { CategoryReorderItem, ChannelReorderItem } from "./reorder";
import type { ChannelType } from "../../service/community/serverRecords";

export { getServer, listServers, serverDetails, structureStore } from "../../service/community/servers";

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
