// REST paths of the friends page and the friend-invite page, gathered here
// until they move into the shared service contract. Friends, requests and
// search go through the direct-message workspace's own calls.

const e = encodeURIComponent;

export const friendsPaths = {
  // GET preview
  friendInvite: (slug: string) => `/friends/invites/${e(slug.trim())}`,
  // POST, answers {id} of the thread's peer
  acceptFriendInvite: (slug: string) => `/friends/invites/${e(slug.trim())}/accept`,
  // GET friend card
  user: (userId: string) => `/users/${e(userId)}`,
} as const;
