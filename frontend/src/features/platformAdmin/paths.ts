// Paths of the platform administration panel's service routes, taken from
// the service contract; lists ask for 8 entries, searches add the trimmed text.
import type { RouteName } from "../../service/contract";
import { routePath } from "../../service/routes";

const LIMIT = 8;
const search = (name: RouteName, text: string) => routePath(name, {}, { limit: LIMIT, q: text.trim() });

export const platformAdminPaths = {
  summary: routePath("platformAdminSummary"),
  joinApplications: routePath("platformAdminJoinApplications", {}, { limit: LIMIT }),
  feedback: routePath("feedbackAdminInbox", {}, { limit: LIMIT }),
  userSearch: (text: string) => search("platformAdminUserSearch", text),
  userBlocks: routePath("platformAdminUserBlocks", {}, { limit: LIMIT }),
  // POST {user_id, reason}
  blockUser: routePath("platformAdminUserBlock"),
  unblockUser: (userId: string) => routePath("platformAdminUserUnblock", { userId }),
  serverSearch: (text: string) => search("platformAdminServerSearch", text),
  serverBlocks: routePath("platformAdminServerBlocks", {}, { limit: LIMIT }),
  // POST {server_id, reason}
  blockServer: routePath("platformAdminServerBlock"),
  unblockServer: (serverId: string) => routePath("platformAdminServerUnblock", { serverId }),
  messageSearch: (text: string) => search("platformAdminMessageSearch", text),
  journal: routePath("platformAdminModerationJournal", {}, { limit: LIMIT }),
  // POST {channel_id, message_id, reason}
  moderateMessage: routePath("platformAdminModerate"),
} as const;
