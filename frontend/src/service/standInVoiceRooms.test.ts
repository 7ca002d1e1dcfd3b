// @vitest-environment node
// The stand-in's voice routes the end-to-end runs lean on: tokens and
// presence only for members, moderation only with the member right it needs,
// presence events on the server's topic, and the room server's report of a
// participant that left removing his presence.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { communityOf } from "../../../tools/fake-service/community/state.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute } from "../../../tools/fake-service/routes/index.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { voiceParticipantLeft, voiceRecords } from "../../../tools/fake-service/routes/voiceRooms.mjs";

type Answer = { status: number; body: Record<string, unknown> & Array<Record<string, unknown>> };

function standIn() {
  const state = new ServiceState(() => 1_700_000_000_000);
  const events: Array<{ topic: string; type: string; data: Record<string, unknown> }> = [];
  state.deliver = (topic: string, type: string, data: Record<string, unknown>) => events.push({ topic, type, data });
  for (const id of ["owner", "bob", "eve"]) state.addUser({ id, login: id, nickname: id.toUpperCase() });
  const c = communityOf(state);
  const server = c.addServer({ ownerId: "owner", memberIds: ["bob"] });
  const voice = c.addChannel(server.id, { type: "voice", name: "Голос" });
  const tokens: Record<string, string> = {};
  const call = async (user: string, method: string, path: string, body: unknown = {}): Promise<Answer> => {
    tokens[user] ??= state.session(user).accessToken;
    const route = findRoute(method, path);
    return route.handler(state, { headers: { authorization: `Bearer ${tokens[user]}` }, body, query: new URLSearchParams(), params: route.params });
  };
  return { state, events, server, voice, call };
}

describe("stand-in voice routes", () => {
  it("gives tokens and presence to members only", async () => {
    const { server, voice, call } = standIn();
    const token = await call("bob", "POST", `/servers/${server.id}/channels/${voice.id}/livekit-token`);
    expect(token.status).toBe(200);
    expect(token.body.room).toBe(`voice_${server.id}_${voice.id}`);
    for (const [method, path] of [
      ["POST", `/servers/${server.id}/channels/${voice.id}/livekit-token`],
      ["GET", `/servers/${server.id}/voice-presence`],
      ["PATCH", `/servers/${server.id}/voice-presence/self`],
    ]) {
      expect((await call("eve", method, path, { channel_id: voice.id })).status, `${method} ${path}`).toBe(403);
    }
  });

  it("announces a join, then updates, and moderation needs the owner's rights", async () => {
    const { server, voice, call, events, state } = standIn();
    await call("bob", "PATCH", `/servers/${server.id}/voice-presence/self`, { channel_id: voice.id, self_muted: true });
    await call("bob", "PATCH", `/servers/${server.id}/voice-presence/self`, { channel_id: voice.id, self_muted: false });
    expect(events.map((e) => [e.topic, e.type, e.data.action])).toEqual([
      [`server:${server.id}:voice-presence`, "voice.presence.updated", "join"],
      [`server:${server.id}:voice-presence`, "voice.presence.updated", "update"],
    ]);

    const member = `/servers/${server.id}/voice-members/bob`;
    expect((await call("bob", "PATCH", member, { server_muted: true })).status).toBe(403);
    const muted = await call("owner", "PATCH", member, { server_muted: true });
    expect(muted.body).toEqual({ server_muted: true, server_deafened: false });
    expect(voiceRecords(state).roomCalls[voiceRecords(state).roomCalls.length - 1]).toMatchObject({ call: "updateParticipant", identity: "bob", permission: { canPublish: false, canSubscribe: true } });

    expect((await call("owner", "POST", `${member}/disconnect`)).status).toBe(204);
    expect(events[events.length - 1]?.data).toMatchObject({ action: "leave", user_id: "bob" });
    expect((await call("owner", "GET", `/servers/${server.id}/voice-presence`)).body).toEqual([]);
  });

  it("removes the presence of a participant the room server reports gone, never for a screen sender", async () => {
    const { server, voice, call, events, state } = standIn();
    await call("bob", "PATCH", `/servers/${server.id}/voice-presence/self`, { channel_id: voice.id });
    const room = `voice_${server.id}_${voice.id}`;
    expect(voiceParticipantLeft(state, room, "bob#screen#1")).toBe(false);
    expect(voiceParticipantLeft(state, room, "bob")).toBe(true);
    expect(events[events.length - 1]?.data).toMatchObject({ action: "leave", user_id: "bob", channel_id: voice.id });
    expect(voiceParticipantLeft(state, room, "bob")).toBe(false);
  });
});
