// Every service call of the administration features (server settings, invite
// page, catalogue, administration panel) with its method, for the check that
// the stand-in serves each one.
import { discoveryPaths as d } from "../discovery/paths";
import { platformAdminPaths as p } from "../platformAdmin/paths";
import { serverAdminPaths as a } from "./paths";
import { routeCaller as c } from "./routeCaller";

export function adminUses(file: File): Array<() => Promise<unknown>> {
  const s = "11111111-2222-3333-4444-555555555555";
  return [
    ...[
      a.serversList(), a.server(s), a.accessSettings(s), a.accessInvite(s), a.pendingApplications(s), a.members(s), a.bans(s), a.roles(s),
      a.invites(s), a.invitePreview("c1"), d.catalogue, d.publicDonations, p.summary, p.joinApplications, p.feedback, p.userSearch("x"),
      p.userBlocks, p.serverSearch(""), p.serverBlocks, p.messageSearch("m"), p.journal, "/servers/s1/settings-summary", "/servers/s1/permissions/me",
    ].map((path) => () => c.get(path)),
    ...[
      a.decideApplication(s, "a1", "reject"), a.ban(s, "u1"), a.roles(s), a.invites(s), a.acceptInvite("c1"), a.applyInvite("c1"),
      p.blockUser, p.blockServer, p.moderateMessage,
    ].map((path) => () => c.post(path, {})),
    () => c.patch(a.server(s), {}),
    () => c.patch(a.role(s, "r1"), {}),
    () => c.put(a.accessSettings(s), {}),
    () => c.put(a.memberRoles(s, "u1"), {}),
    () => c.put(d.featured, {}),
    ...[a.server(s), a.member(s, "u1"), a.ban(s, "u1"), a.role(s, "r1"), a.invite(s, "c1"), d.featuredServer(s), p.unblockUser("u1"), p.unblockServer(s)].map(
      (path) => () => c.delete(path),
    ),
    () => c.upload(a.logo(s), "file", file, "logo.png"),
  ];
}
