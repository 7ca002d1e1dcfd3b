// REST paths of the server settings window (overview, access, members, bans,
// roles, invites) and of the invite page, gathered here until they move into
// the shared service contract.

const e = encodeURIComponent;
const server = (id: string) => `/servers/${e(id)}`;

export const serverAdminPaths = {
  // GET, PATCH {name, tag, description}, DELETE (owner only)
  server,
  // POST multipart, field "file"
  logo: (id: string) => `${server(id)}/logo`,
  // GET and PUT
  accessSettings: (id: string) => `${server(id)}/access-settings`,
  // GET {invite_url}
  accessInvite: (id: string) => `${server(id)}/access-invite`,
  pendingApplications: (id: string) => `${server(id)}/join-applications?status=pending`,
  // POST {} with decision "approve" or "reject"
  decideApplication: (id: string, applicationId: string, decision: "approve" | "reject") =>
    `${server(id)}/join-applications/${e(applicationId)}/${decision}`,
  members: (id: string) => `${server(id)}/members`,
  // DELETE kicks
  member: (id: string, userId: string) => `${server(id)}/members/${e(userId)}`,
  // PUT {role_ids}
  memberRoles: (id: string, userId: string) => `${server(id)}/members/${e(userId)}/roles`,
  bans: (id: string) => `${server(id)}/bans`,
  // POST {duration_seconds, reason}, DELETE unbans
  ban: (id: string, userId: string) => `${server(id)}/bans/${e(userId)}`,
  // GET list, POST create
  roles: (id: string) => `${server(id)}/roles`,
  // PATCH, DELETE
  role: (id: string, roleId: string) => `${server(id)}/roles/${e(roleId)}`,
  // GET list, POST {expires_in_seconds?, max_uses?}
  invites: (id: string) => `${server(id)}/invites`,
  // DELETE deactivates
  invite: (id: string, code: string) => `${server(id)}/invites/${e(code)}`,
  // Invite page
  invitePreview: (code: string) => `/invites/${e(code)}`,
  acceptInvite: (code: string) => `/invites/${e(code)}/accept`,
  applyInvite: (code: string) => `/invites/${e(code)}/applications`,
} as const;

export const serverAdminStorageKeys = {
  returnTo: (hubId: string | null) => (hubId ? `vl:settings:returnTo:${hubId}` : "vl:settings:returnTo"),
  lastHub: "vl:lastHub",
} as const;

export const SERVERS_CHANGED_EVENT = "vl:servers:changed";
