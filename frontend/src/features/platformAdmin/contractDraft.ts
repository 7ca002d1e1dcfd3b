// REST paths of the platform administration panel, gathered here until they
// move into the shared service contract.

const e = encodeURIComponent;
const LIMIT = "limit=8";
const search = (base: string, text: string) => {
  const q = text.trim();
  return q ? `${base}?${LIMIT}&q=${e(q)}` : `${base}?${LIMIT}`;
};

export const platformAdminPaths = {
  summary: "/platform-admin/summary",
  joinApplications: `/platform-admin/join-applications?${LIMIT}`,
  feedback: `/feedback/admin?${LIMIT}`,
  userSearch: (text: string) => search("/platform-admin/users/search", text),
  userBlocks: `/platform-admin/users/blocks?${LIMIT}`,
  // POST {user_id, reason}
  blockUser: "/platform-admin/users/blocks",
  unblockUser: (id: string) => `/platform-admin/users/blocks/${e(id)}`,
  serverSearch: (text: string) => search("/platform-admin/servers/search", text),
  serverBlocks: `/platform-admin/servers/blocks?${LIMIT}`,
  // POST {server_id, reason}
  blockServer: "/platform-admin/servers/blocks",
  unblockServer: (id: string) => `/platform-admin/servers/blocks/${e(id)}`,
  messageSearch: (text: string) => search("/platform-admin/messages/search", text),
  journal: `/platform-admin/messages/moderation?${LIMIT}`,
  // POST {channel_id, message_id, reason}
  moderateMessage: "/platform-admin/messages/moderation",
} as const;
