// @vitest-environment node
// The stand-in's stream rooms as the room page reads them: a viewer token
// only while live, viewers counted until the broadcast ends, launch keys and
// stopping only for those who may launch.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { communityOf } from "../../../tools/fake-service/community/state.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { sendStreamRoomUpdated } from "../../../tools/fake-service/routes/community.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute } from "../../../tools/fake-service/routes/index.mjs";

describe("stand-in stream rooms", () => {
  it("count viewers while live and keep launching to the owner", async () => {
    const state = new ServiceState(() => Date.parse("2026-06-01T12:00:00Z"));
    for (const id of ["owner", "viewer"]) state.addUser({ id, login: id });
    const c = communityOf(state);
    const server = c.addServer({ ownerId: "owner", memberIds: ["viewer"] });
    const stream = c.addChannel(server.id, { type: "stream", name: "эфир" });
    const base = `/servers/${server.id}/channels/${stream.id}/stream-room`;
    const call = async (userId: string, method: string, path: string) => {
      const route = findRoute(method, path);
      const { accessToken } = state.session(userId);
      return route.handler(state, { headers: { authorization: `Bearer ${accessToken}` }, body: { profile_key: "720p30", refresh: false }, query: new URLSearchParams(), params: route.params });
    };
    expect((await call("viewer", "POST", `${base}/token`)).status).toBe(409);
    sendStreamRoomUpdated(state, server.id, stream.id, true);
    expect((await call("viewer", "POST", `${base}/token`)).body.token).toBeTruthy();
    await call("viewer", "POST", `${base}/token`);
    expect((await call("owner", "GET", base)).body).toMatchObject({ is_live: true, viewer_count: 1, can_launch: true });
    expect((await call("viewer", "GET", base)).body).toMatchObject({ can_launch: false, can_watch: true });
    expect((await call("viewer", "POST", `${base}/ingress`)).status).toBe(403);
    expect((await call("viewer", "POST", `${base}/stop`)).status).toBe(403);
    expect((await call("owner", "POST", `${base}/stop`)).status).toBe(200);
    expect((await call("owner", "GET", base)).body).toMatchObject({ is_live: false, viewer_count: 0 });
  });
});
