// The stand-in's administration routes the end-to-end runs lean on: role
// masks keep every one of their 64 bits, each section's right is enforced,
// a ban duration must be whole seconds, and a banned user's invitation
// answer names the ban's reason.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { adminControls } from "../../../tools/fake-service/routes/admin.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { jsonText } from "../../../tools/fake-service/masks.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute } from "../../../tools/fake-service/routes/index.mjs";

type Answer = { status: number; body: Record<string, unknown> & Array<Record<string, unknown>> };
const BIG = (1n << 60n) | 9n;

function standIn() {
  const state = new ServiceState(() => 1_700_000_000_000);
  for (const id of ["owner", "banner", "guest"]) state.addUser({ id, login: id });
  const seeded = adminControls["POST /admin/servers"].call(
    { state },
    {
      id: "s1",
      owner_id: "owner",
      roles: [
        { id: "r-ban", name: "Ban", permissions: String(9n | (1n << 24n)) },
        { id: "r-raw", name: "Raw", permissions: BIG.toString(), permissions_as_json_number: true },
      ],
      members: [{ user_id: "banner", role_ids: ["r-ban"] }],
      channels: [{ id: "c1", name: "general", permission_overwrites: [{ role_id: "r-ban", allow: BIG.toString(), deny: "0", as_json_number: true }] }],
      invites: [{ code: "open" }],
      bans: [{ user_id: "guest", reason: "spam" }],
    },
  );
  const call = (userId: string, method: string, path: string, body: unknown = {}): Answer => {
    const route = findRoute(method, path);
    const { accessToken } = state.session(userId);
    return route.handler(state, { headers: { authorization: `Bearer ${accessToken}` }, body, query: new URLSearchParams(), params: route.params });
  };
  return { call, seeded };
}

describe("stand-in administration routes", () => {
  it("keeps masks beyond 53 bits as decimal text and small ones as numbers", () => {
    const { call } = standIn();
    const big = call("owner", "POST", "/servers/s1/roles", { name: "Wide", permissions: BIG.toString(), color: "#000000" });
    expect(big.body.permissions).toBe(BIG.toString());
    const small = call("owner", "PATCH", `/servers/s1/roles/${big.body.id}`, { permissions: 9 });
    expect(small.body.permissions).toBe(9);
    expect(call("owner", "PATCH", `/servers/s1/roles/${big.body.id}`, { permissions: 2 ** 60 }).status).toBe(400);
  });

  it("answers a role marked for it with a bare JSON integer beyond 2^53, and still takes it back as text", () => {
    const { call } = standIn();
    const raw = () => (call("owner", "GET", "/servers/s1/roles").body as Array<Record<string, unknown>>).find((r) => r.id === "r-raw");
    expect(jsonText(raw())).toContain(`"permissions":${BIG}`);
    const wider = BIG | (1n << 62n);
    expect(call("owner", "PATCH", "/servers/s1/roles/r-raw", { permissions: wider.toString() }).status).toBe(200);
    expect(jsonText(raw())).toContain(`"permissions":${wider}`);
  });

  it("answers an overwrite marked for it with bare integers and refuses an overwrite mask that lost bits", () => {
    const { call } = standIn();
    const server = call("owner", "GET", "/servers/s1");
    expect(jsonText(server.body)).toContain(`"permission_overwrites":[{"role_id":"r-ban","allow":${BIG},"deny":0}]`);
    const edit = (allow: unknown) => call("owner", "PATCH", "/servers/s1/channels/c1", { permission_overwrites: [{ role_id: "r-ban", allow, deny: 0 }] });
    expect(edit(2 ** 60).status).toBe(400);
    expect(edit(BIG.toString()).body.permission_overwrites).toEqual([{ role_id: "r-ban", allow: BIG.toString(), deny: 0 }]);
  });

  it("enforces each right: a BAN_MEMBERS member bans but neither kicks nor manages invites", () => {
    const { call } = standIn();
    expect(call("banner", "POST", "/servers/s1/bans/owner", { duration_seconds: 60, reason: "" }).status).toBe(200);
    expect(call("banner", "DELETE", "/servers/s1/members/guest").status).toBe(403);
    expect(call("banner", "GET", "/servers/s1/invites").status).toBe(403);
    expect(BigInt(call("banner", "GET", "/servers/s1/permissions/me").body.base_permissions as string)).toBe(9n | (1n << 24n));
  });

  it.each([["1ч"], [-5], [1.5], [""]])("refuses the ban duration %s", (duration) => {
    const { call } = standIn();
    expect(call("owner", "POST", "/servers/s1/bans/banner", { duration_seconds: duration, reason: "x" }).status).toBe(400);
  });

  it("answers a banned user's acceptance with the ban's reason and lets others join once", () => {
    const { call } = standIn();
    const banned = call("guest", "POST", "/invites/open/accept", { accept_rules: false });
    expect([banned.status, (banned.body.error as { message: string }).message]).toEqual([403, "banned: spam"]);
    const joined = call("banner", "POST", "/invites/open/accept", { accept_rules: false });
    expect(joined.body).toEqual({ server_id: "s1" });
  });
});
