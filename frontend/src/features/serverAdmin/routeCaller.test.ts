import { describe, expect, it } from "vitest";

import { discoveryPaths } from "../discovery/paths";
import { platformAdminPaths } from "../platformAdmin/paths";
import { serverAdminPaths } from "./paths";
import { routeOf } from "./routeCaller";

const S = "11111111-2222-3333-4444-555555555555";

describe("paths back to their routes", () => {
  it.each([
    ["GET", discoveryPaths.catalogue, "publicServers", {}],
    ["GET", serverAdminPaths.server(S), "serverGet", { serverId: S }],
    ["DELETE", discoveryPaths.featuredServer(S), "publicDirectoryRemove", { serverId: S }],
    ["DELETE", serverAdminPaths.role(S, "r 1"), "serverRoleDelete", { serverId: S, roleId: "r 1" }],
    ["POST", serverAdminPaths.decideApplication(S, "a1", "approve"), "serverJoinApplicationDecide", { serverId: S, applicationId: "a1", decision: "approve" }],
    ["POST", serverAdminPaths.acceptInvite("c/d"), "inviteAccept", { code: "c/d" }],
  ] as const)("%s %s is %s", (method, path, name, params) => {
    expect(routeOf(method, path)).toMatchObject({ name, params });
  });

  it("keeps the query of a path", () => {
    expect(routeOf("GET", platformAdminPaths.userSearch("  анна  "))).toMatchObject({
      name: "platformAdminUserSearch",
      query: { limit: "8", q: "анна" },
    });
    expect(platformAdminPaths.userSearch("   ")).toBe("/platform-admin/users/search?limit=8");
  });

  it("finds nothing for a path outside the contract", () => {
    expect(routeOf("GET", "/nowhere")).toBeNull();
  });
});
