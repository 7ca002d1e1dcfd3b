// The stand-in's settings routes the end-to-end runs lean on: its TOTP codes
// are the ones an authenticator app computes, two-factor set-up takes only a
// code of the shown secret, ending the other sessions revokes their tokens
// while the current one keeps working, and an uploaded avatar is served back
// at the address the user record names.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute } from "../../../tools/fake-service/routes/index.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { base32Encode, totpCode } from "../../../tools/fake-service/totp.mjs";

type Answer = { status: number; body: Record<string, unknown> & Array<Record<string, unknown>> };

function standIn(now = 1_700_000_000_000) {
  const state = new ServiceState(() => now);
  const user = state.addUser({ id: "alice", login: "alice" });
  const call = (token: string, method: string, path: string, body: unknown = {}): Answer => {
    const route = findRoute(method, path);
    return route.handler(state, { headers: { authorization: `Bearer ${token}` }, body, query: new URLSearchParams(), params: route.params });
  };
  return { state, user, call, now };
}

describe("stand-in settings routes", () => {
  it("computes the RFC 6238 SHA-1 codes", () => {
    const secret = base32Encode(Buffer.from("12345678901234567890"));
    expect([59, 1111111109, 1234567890, 2000000000].map((t) => totpCode(secret, t * 1000))).toEqual([
      "287082",
      "081804",
      "005924",
      "279037",
    ]);
  });

  it("enables two-factor only with a code of the set-up secret, and sign-in then asks for it", () => {
    const { state, call, now } = standIn();
    const { accessToken } = state.session("alice");
    const setup = call(accessToken, "POST", "/users/me/2fa/setup").body;
    expect(String(setup.provisioning_url)).toContain(`secret=${setup.secret}`);
    expect(call(accessToken, "POST", "/users/me/2fa/enable", { code: "000000" }).status).toBe(400);
    const enabled = call(accessToken, "POST", "/users/me/2fa/enable", { code: totpCode(setup.secret, now) });
    expect(enabled.status).toBe(200);
    expect((enabled.body.backup_codes as unknown as string[]).length).toBeGreaterThan(0);
    expect(call(accessToken, "GET", "/users/me").body).toMatchObject({ two_factor_enabled: true });

    const login = (code?: string) => call("", "POST", "/auth/login", { email_or_login: "alice", password: "password123", two_factor_code: code });
    expect(login().body).toEqual({ requires_two_factor: true });
    expect(login("111111").status).toBe(401);
    expect(login(totpCode(setup.secret, now)).status).toBe(200);
  });

  it("ending the other sessions revokes their tokens and keeps the current one", () => {
    const { state, call } = standIn();
    const current = state.session("alice");
    const other = state.session("alice");
    const listed = call(current.accessToken, "GET", "/auth/sessions").body;
    expect(listed.map((s) => [s.id, s.is_current])).toEqual([
      [current.sessionId, true],
      [other.sessionId, false],
    ]);
    expect(call(current.accessToken, "POST", "/auth/sessions").status).toBe(204);
    expect(call(other.accessToken, "GET", "/users/me").status).toBe(401);
    expect(call("", "POST", "/auth/refresh", { refresh_token: other.refreshToken }).status).toBe(401);
    expect(call(current.accessToken, "GET", "/auth/sessions").body.map((s) => s.id)).toEqual([current.sessionId]);

    state.failSessionCalls = true;
    expect(call(current.accessToken, "GET", "/auth/sessions").status).toBeGreaterThanOrEqual(500);
  });

  it("serves an uploaded avatar at the address of the user record, to anyone, and only that one", () => {
    const { state, call } = standIn();
    const { accessToken } = state.session("alice");
    const data = Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
    const upload = (file: { contentType: string; data: Buffer }) => {
      const route = findRoute("POST", "/users/me/avatar");
      return route.handler(state, { headers: { authorization: `Bearer ${accessToken}` }, form: { fields: [], files: [{ name: "file", filename: "a.png", ...file }] }, query: new URLSearchParams(), params: route.params });
    };
    const first = upload({ contentType: "image/png", data }).body.avatar_url as string;
    const second = upload({ contentType: "image/jpeg", data: Buffer.from("jpeg") }).body.avatar_url as string;
    expect(call("", "GET", "/users/me").status).toBe(401);
    expect(call(accessToken, "GET", "/users/me").body.avatar_url).toBe(second);

    const served = call("", "GET", first) as unknown as { status: number; body: Buffer; headers: Record<string, string> };
    expect([served.status, served.headers["Content-Type"], served.body.equals(data)]).toEqual([200, "image/png", true]);
    expect(call("", "GET", second).body.toString()).toBe("jpeg");
    expect(findRoute("GET", `${first}x`) && call("", "GET", `${first}x`).status).toBe(404);
  });
});
