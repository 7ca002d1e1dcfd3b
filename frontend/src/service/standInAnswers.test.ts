// @vitest-environment node
// The stand-in answers each route with the fields the service's table gives
// for it: one signed-in run through the routes whose answers the page's
// screens read by name.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { adminControls } from "../../../tools/fake-service/routes/admin.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute } from "../../../tools/fake-service/routes/index.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { ROUTES } from "../../../tools/fake-service/table.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { totpCode } from "../../../tools/fake-service/totp.mjs";

type Answer = { status: number; body: Record<string, unknown> };

describe("stand-in answers", () => {
  it("carry every field the service's table names for their route", async () => {
    const state = new ServiceState();
    for (const id of ["alice", "bob"]) state.addUser({ id, login: id, nickname: id, email: `${id}@x.ru`, password: "secret-pass" });
    const answered = new Map<string, Answer[]>();
    const call = async (user: string | null, method: string, path: string, body: unknown = {}, form?: unknown): Promise<Answer> => {
      const route = findRoute(method, path.split("?")[0]);
      expect(route, `${method} ${path}`).toBeTruthy();
      const headers = user ? { authorization: `Bearer ${state.session(user).accessToken}` } : {};
      const answer: Answer = await route.handler(state, { headers, body, form, query: new URLSearchParams(path.split("?")[1] ?? ""), params: route.params });
      expect(answer.status, `${method} ${path}: ${JSON.stringify(answer.body)}`).toBeLessThan(300);
      answered.set(route.name, [...(answered.get(route.name) ?? []), answer]);
      return answer;
    };

    const { refreshToken } = state.session("alice");
    await call(null, "POST", "/auth/refresh", { refresh_token: refreshToken });
    await call(null, "POST", "/users/register", { login: "cleo", nickname: "cleo", email: "cleo@x.ru", password: "secret-pass", password_repeat: "secret-pass" });
    await call("alice", "GET", "/users/me");
    await call("alice", "GET", "/users/bob");
    await call("alice", "POST", "/friends/bob");
    for (const path of ["/friends/list", "/friends/requests/incoming", "/friends/requests/outgoing"]) await call("bob", "GET", path);
    await call("bob", "POST", "/friends/invites/alice-alice/accept");
    const thread = (await call("alice", "GET", "/dm/direct/bob")).body;
    await call("alice", "GET", "/dm");
    await call("alice", "POST", `/dm/${thread.id}/livekit-token`, { publish_video: false });
    const picture = { name: "file", filename: "a.png", contentType: "image/png", data: Buffer.from([0x89, 0x50, 0x4e, 0x47]) };
    await call("alice", "POST", "/users/me/avatar", null, { fields: [], files: [picture] });
    const setup = (await call("alice", "POST", "/users/me/2fa/setup")).body;
    await call("alice", "POST", "/users/me/2fa/enable", { code: totpCode(String(setup.secret), Date.now()) });
    await call("alice", "GET", "/feedback/admin/access");
    await call(null, "GET", "/health");
    await call("alice", "GET", "/rtc/ice-config");

    const server = (await call("alice", "POST", "/servers", { name: "S", tag: "SS" })).body;
    const serverId = String(server.server_id);
    await call("alice", "GET", "/users/me/channel-unreads");
    await call("alice", "GET", `/servers/${serverId}/ban-status`);
    await call("alice", "GET", `/servers/${serverId}/platform-block-status`);
    await call("alice", "GET", `/servers/${serverId}/access-settings`);
    await call("alice", "GET", `/servers/${serverId}/access-invite`);
    await call("alice", "GET", "/servers/public");
    const voice = (await call("alice", "POST", `/servers/${serverId}/channels`, { type: "voice", name: "talk", category_id: null })).body;
    await call("alice", "POST", `/servers/${serverId}/channels/${voice.id}/livekit-token`, { publish_video: false });
    const stream = (await call("alice", "POST", `/servers/${serverId}/channels`, { type: "stream", name: "live", category_id: null })).body;
    await call("alice", "POST", `/servers/${serverId}/channels/${stream.id}/stream-room/ingress`, { profile_key: "720p30", refresh: false });

    state.community.invites = new Map([["plain", serverId]]);
    await call("bob", "GET", "/invites/plain");
    adminControls["POST /admin/servers"].call({ state }, { id: "s2", name: "Open", tag: "OP", owner_id: "bob", invites: [{ code: "open" }] });
    await call("alice", "GET", "/invites/open");
    await call("alice", "POST", "/invites/open/accept", { accept_rules: true });
    await call("bob", "PATCH", "/servers/s2/voice-presence/self", { channel_id: "c-voice", self_muted: false, self_deafened: false }).catch(() => undefined);

    const order = (await call("alice", "POST", "/billing/orders", { planCode: "pro_server_monthly", targetType: "server", targetId: serverId, offerAccepted: true, offerDocumentVersion: "offer-v1" })).body;
    await call("alice", "GET", `/billing/orders/${order.orderId}/status`);

    const table = ROUTES as Record<string, { answer?: string[] }>;
    const missing = [...answered].flatMap(([name, answers]) =>
      answers.flatMap((answer) => (table[name].answer ?? []).filter((field) => !(answer.body && field in answer.body)).map((field) => `${name} lacks ${field}`)),
    );
    expect(missing).toEqual([]);
    // The run reaches every route whose answer the table names, but those
    // that need a live stream or a voice participant.
    const named = Object.keys(table).filter((name) => table[name].answer);
    expect(named.filter((name) => !answered.has(name)).sort()).toEqual(["streamRoomToken", "twoFactorBackupCodesRegenerate", "voiceMemberUpdate"].sort());
  });
});
