// Every service call of the administration features (server settings, invite
// page, catalogue, administration panel), for the check that the stand-in
// serves each one: the flows driven through the caller each use hands them,
// and the calls the screens make themselves.
import type { RouteCaller } from "../../service/api/client";
import { discoveryCaller, loadCatalogue, loadPublicDonations, setFeatured } from "../discovery";
import { blockUser, loadPanel, moderateMessage, platformAdminCaller, releaseServer, restrictServer, search, unblockUser } from "../platformAdmin";
import { parseAccessSettings } from "./access";
import { adminCaller as c, formWith } from "./api";
import { assignRoles, banMember, createInvite, deactivateInvite, joinByInvite, kickMember, saveRole, unbanMember } from "./flows";
import { parseInvitePreview, serverLandingRoute } from "./invites";
import { parseAdminMembers } from "./members";
import type { AdminRole } from "./roles";
import { decideApplication, deleteServer, loadApplications, saveAccess } from "./windowFlows";

type Drive = (call: RouteCaller) => unknown;

// driven(page)(drive) runs drive with the page's caller and ends once every
// call it made has answered, failing with a call that could not go out.
export function adminUses(file: File, driven: (page: RouteCaller) => (drive: Drive) => () => Promise<unknown>): Array<() => Promise<unknown>> {
  const s = "11111111-2222-3333-4444-555555555555";
  const params = { serverId: s };
  const [member] = parseAdminMembers([{ user_id: "u1", nickname: "anna" }]);
  const role: AdminRole = { id: "r1", name: "Mods", position: 1, permissions: 0n, color: "", createdAt: "", displaySeparately: false };
  const roleForm = { name: "Mods", color: "#60a5fa", permissions: 0n, displaySeparately: false };
  const unavailable = { session: { getItem: () => null, removeItem: () => {} }, events: new EventTarget(), log: () => {} };
  const join = (access: Record<string, unknown>): Drive => (call) =>
    joinByInvite(call, { code: "c1", preview: parseInvitePreview({ invite: {}, server: {}, access }), rulesAccepted: true, chosen: {}, typed: {}, now: 0 }, { token: "t", forcedShown: false }, async () => "t");
  const settings: Drive[] = [
    (call) => createInvite(call, s, "", "0", 0),
    (call) => deactivateInvite(call, s, "c1"),
    (call) => kickMember(call, s, member, "anna"),
    (call) => banMember(call, s, member, "0", "", 0),
    (call) => unbanMember(call, s, member, "anna"),
    (call) => assignRoles(call, s, member, [], ["r1"]),
    (call) => saveRole(call, s, roleForm, null),
    (call) => saveRole(call, s, roleForm, role),
    join({}),
    join({ mode: "application" }),
    (call) => serverLandingRoute({ server_id: s }, { call }),
    (call) => deleteServer(call, s, true, "удалить", unavailable),
    (call) => saveAccess(call, s, parseAccessSettings({ access_mode: "invite_only" })),
    (call) => loadApplications(call, s, []),
    (call) => decideApplication(call, s, "a1", "reject"),
  ];
  const catalogue: Drive[] = [
    (call) => loadCatalogue(call),
    (call) => loadPublicDonations(call),
    (call) => setFeatured(call, s, true),
    (call) => setFeatured(call, s, false),
  ];
  const panel: Drive[] = [
    (call) => loadPanel(call, { searches: { users: "x", messages: "m" } }),
    (call) => search(call, "servers", "", []),
    (call) => blockUser(call, { id: "u1", nickname: "anna" }, "spam", null),
    (call) => unblockUser(call, "u1"),
    (call) => restrictServer(call, { id: s, name: "S" }, "spam", null),
    (call) => releaseServer(call, s),
    (call) => moderateMessage(call, { channel_id: "c1", message_id: "m1" }, "spam", null),
  ];
  // The screens' own calls.
  const screens = [
    () => c("serversList"),
    () => c("serverAccessSettings", { params }),
    () => c("serverAccessInvite", { params }),
    () => c("serverMembers", { params }),
    () => c("serverBans", { params }),
    () => c("serverRoles", { params }),
    () => c("serverInvites", { params }),
    () => c("invitePreview", { params: { code: "c1" } }),
    () => c("serverSettingsSummary", { params: { serverId: "s1" } }),
    () => c("serverPermissionsMe", { params: { serverId: "s1" } }),
    () => c("serverUpdate", { params, body: {} }),
    () => c("serverUnban", { params: { serverId: s, userId: "u1" } }),
    () => c("serverRoleDelete", { params: { serverId: s, roleId: "r1" } }),
    () => c("serverLogoUpload", { params, body: formWith("file", file, "logo.png") }),
  ];
  return [...screens, ...settings.map(driven(c)), ...catalogue.map(driven(discoveryCaller)), ...panel.map(driven(platformAdminCaller))];
}
