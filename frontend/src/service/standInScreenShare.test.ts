// @vitest-environment node
// The stand-in's native screen publishing: a sender token of its own per
// request beside the voice room's, with the bootstrap the host starts its
// sender from, for members only; and the scripted screen policy.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { communityOf } from "../../../tools/fake-service/community/state.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { Controls } from "../../../tools/fake-service/controls.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute } from "../../../tools/fake-service/routes/index.mjs";

type Answer = { status: number; body: Record<string, any> };

function identityOf(jwt: string): { sub: string; video: Record<string, unknown>; attributes?: Record<string, string> } {
  return JSON.parse(Buffer.from(jwt.split(".")[1], "base64url").toString("utf8"));
}

function standIn() {
  const state = new ServiceState(() => 1_700_000_000_000);
  for (const id of ["owner", "bob", "eve"]) state.addUser({ id, login: id, nickname: id.toUpperCase() });
  const c = communityOf(state);
  const server = c.addServer({ ownerId: "owner", memberIds: ["bob"] });
  const voice = c.addChannel(server.id, { type: "voice", name: "Голос" });
  const call = async (user: string, method: string, path: string, body: unknown = {}): Promise<Answer> => {
    const route = findRoute(method, path.split("?")[0]);
    const query = new URLSearchParams(path.split("?")[1] ?? "");
    const headers = { authorization: `Bearer ${state.session(user).accessToken}` };
    return route.handler(state, { headers, body, query, params: route.params });
  };
  return { state, server, voice, call, tokenPath: `/servers/${server.id}/channels/${voice.id}/livekit-token` };
}

describe("stand-in native screen publishing", () => {
  // The first token loads the signing package, slow on a busy machine.
  it("gives each native request a sender of its own in the voice room, with its bootstrap", { timeout: 30000 }, async () => {
    const { server, voice, call, tokenPath } = standIn();
    const room = `voice_${server.id}_${voice.id}`;
    const plain = await call("bob", "POST", tokenPath);
    // The page trusts a participant's user id and sender mark only while it
    // cannot rewrite them: the voice participant can (its gate attribute),
    // the sender cannot.
    expect(identityOf(plain.body.token)).toMatchObject({ sub: "bob", attributes: { user_id: "bob" }, video: { canUpdateOwnMetadata: true } });
    expect(plain.body.desktop_sender).toBeUndefined();

    const first = await call("bob", "POST", tokenPath, { native_screen_publish: true });
    const second = await call("bob", "POST", tokenPath, { native_screen_publish: true });
    expect(first.status).toBe(200);
    expect(first.body.room).toBe(room);
    expect(first.body.url).toBe(plain.body.url);
    const claims = identityOf(first.body.token);
    expect(claims.sub).toBe("bob#screen#1");
    expect(claims.video).toMatchObject({ room, roomJoin: true, canPublish: true });
    expect(claims.video.canUpdateOwnMetadata).toBeFalsy();
    expect(claims.attributes).toEqual({ native_screen_publish: "1", user_id: "bob" });
    expect(identityOf(second.body.token).sub).toBe("bob#screen#2");
    expect(first.body.desktop_sender).toMatchObject({
      transport: "livekit-room",
      ingestUrl: plain.body.url,
      authToken: first.body.token,
      includeVideo: true,
      video: { activeProfile: "medium" },
    });
    expect(first.body.desktop_sender.sessionId).not.toBe("");

    expect((await call("eve", "POST", tokenPath, { native_screen_publish: true })).status).toBe(403);
  });

  it("answers the policy the controls script", async () => {
    const { state, server, voice, call } = standIn();
    const policyPath = `/livekit/policy?server_id=${server.id}&channel_id=${voice.id}`;
    expect((await call("bob", "GET", policyPath)).body.sources.screen.server_target).toBe("high");
    const controls = new Controls(state, { dropAll() {} });
    controls.answer("POST", "/voice/policy", { sources: { screen: { server_target: "low" } } });
    expect((await call("bob", "GET", policyPath)).body.sources.screen.server_target).toBe("low");
  });
});
