// Paths of the server settings window's and the invite page's service
// routes, taken from the service contract, and the session keys the window
// keeps.
import { routePath } from "../../service/routes";

const server = (serverId: string) => routePath("serverGet", { serverId });

export const serverAdminPaths = {
  // GET; PATCH {name, tag, description}; DELETE (owner only)
  server,
  // POST multipart, field "file"
  logo: (serverId: string) => routePath("serverLogoUpload", { serverId }),
  // GET and PUT
  accessSettings: (serverId: string) => routePath("serverAccessSettings", { serverId }),
  // GET {invite_url}
  accessInvite: (serverId: string) => routePath("serverAccessInvite", { serverId }),
  pendingApplications: (serverId: string) => routePath("serverJoinApplications", { serverId }, { status: "pending" }),
  // POST {} with decision "approve" or "reject"
  decideApplication: (serverId: string, applicationId: string, decision: "approve" | "reject") =>
    routePath("serverJoinApplicationDecide", { serverId, applicationId, decision }),
  members: (serverId: string) => routePath("serverMembers", { serverId }),
  // DELETE kicks
  member: (serverId: string, userId: string) => routePath("serverMemberKick", { serverId, userId }),
  // PUT {role_ids}
  memberRoles: (serverId: string, userId: string) => routePath("serverMemberRolesSet", { serverId, userId }),
  bans: (serverId: string) => routePath("serverBans", { serverId }),
  // POST {duration_seconds, reason}; DELETE unbans
  ban: (serverId: string, userId: string) => routePath("serverBan", { serverId, userId }),
  // GET list; POST create
  roles: (serverId: string) => routePath("serverRoles", { serverId }),
  // PATCH; DELETE
  role: (serverId: string, roleId: string) => routePath("serverRoleUpdate", { serverId, roleId }),
  // GET list; POST {expires_in_seconds?, max_uses?}
  invites: (serverId: string) => routePath("serverInvites", { serverId }),
  // DELETE deactivates
  invite: (serverId: string, code: string) => routePath("serverInviteDeactivate", { serverId, code }),
  invitePreview: (code: string) => routePath("invitePreview", { code }),
  acceptInvite: (code: string) => routePath("inviteAccept", { code }),
  applyInvite: (code: string) => routePath("inviteApply", { code }),
  serversList: () => routePath("serversList"),
} as const;

export const serverAdminStorageKeys = {
  returnTo: (hubId: string | null) => (hubId ? `vl:settings:returnTo:${hubId}` : "vl:settings:returnTo"),
  lastHub: "vl:lastHub",
} as const;

