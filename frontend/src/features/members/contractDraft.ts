// REST paths and window events of the member list and the profile card,
// gathered here until they move into the shared service contract.

const e = encodeURIComponent;

export const membersPaths = {
  // GET
  members: (serverId: string) => `/servers/${e(serverId)}/members`,
  // GET
  profileCard: (serverId: string, userId: string) => `/servers/${e(serverId)}/members/${e(userId)}/profile-card`,
} as const;

export const membersWindowEvents = {
  membersUpdated: "vl:server-members-updated",
  userStatus: "vl:user-status",
} as const;
