// The stand-in's answers about other people that cards and the friends page
// read: a member's profile card with the friendship, the right to write and
// the support mark; a user's lookup with the fields under `profile`; the
// friends list with the friendship's date and the viewer's note; search
// results with presence and relation.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { communityOf } from "../../../tools/fake-service/community/state.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { controlFriendship } from "../../../tools/fake-service/routes/social.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute } from "../../../tools/fake-service/routes/index.mjs";

type Body = Record<string, unknown> & Array<Record<string, unknown>>;

function standIn() {
  const state = new ServiceState(() => Date.parse("2026-06-01T12:00:00Z"));
  state.addUser({ id: "me", login: "me", created_at: "2025-01-01T00:00:00Z" });
  state.addUser({ id: "pal", login: "pal", created_at: "2024-02-02T00:00:00Z", project_support_badge: { active: true, label: "Поддержал проект" } });
  state.addUser({ id: "shy", login: "shy", privacy_message_scope: "friends", status: "offline" });
  state.addUser({ id: "open", login: "open" });
  const server = communityOf(state).addServer({ ownerId: "me", memberIds: ["pal", "shy", "open"] });
  controlFriendship(state, { userId: "me", friendId: "pal", since: "2026-03-05T10:00:00Z", note: "Коллега по работе" });
  const call = (method: string, path: string, userId = "me"): { status: number; body: Body } => {
    const [bare, query = ""] = path.split("?");
    const route = findRoute(method, bare);
    const { accessToken } = state.session(userId);
    return route.handler(state, { headers: { authorization: `Bearer ${accessToken}` }, body: {}, query: new URLSearchParams(query), params: route.params });
  };
  return { state, server, call };
}

describe("stand-in answers about people", () => {
  it("a profile card tells friendship, the right to write and the support mark", () => {
    const { server, call } = standIn();
    const card = (userId: string) => call("GET", `/servers/${server.id}/members/${userId}/profile-card`).body;
    expect(card("pal")).toMatchObject({ user_id: "pal", is_friend: true, can_message: true, project_support_badge: { active: true, label: "Поддержал проект" } });
    expect(card("shy")).toMatchObject({ is_friend: false, can_message: false, status: "offline", project_support_badge: { active: false } });
    expect(card("open")).toMatchObject({ is_friend: false, can_message: true });
    expect(card("me")).toMatchObject({ can_message: false });
  });

  it("a user's lookup keeps the card fields under profile, beside the privacy scopes", () => {
    const { call } = standIn();
    const answer = call("GET", "/users/pal").body;
    expect(answer.is_friend).toBe(true);
    expect(answer.profile).toMatchObject({ nickname: "pal", profile_banner_theme: "aurora", project_support_badge: { active: true }, privacy_message_scope: "all" });
    expect(answer).not.toHaveProperty("email");
  });

  it("the friends list dates the friendship, not the account, and carries the viewer's note", () => {
    const { call } = standIn();
    const [pal] = call("GET", "/friends/list").body.items as unknown as Body;
    expect(pal).toMatchObject({ id: "pal", created_at: "2024-02-02T00:00:00Z", friends_since: "2026-03-05T10:00:00.000Z", note: "Коллега по работе" });
    const [me] = call("GET", "/friends/list", "pal").body.items as unknown as Body;
    expect(me).toMatchObject({ id: "me", note: "" });
  });

  it("search results carry presence and the relation to the viewer", () => {
    const { call } = standIn();
    call("POST", "/friends/open");
    call("POST", "/friends/me", "shy");
    const found = (q: string) => (call("GET", `/friends/search?q=${q}`).body.items as unknown as Body)[0];
    expect(found("pal")).toMatchObject({ presence_status: "online", relation_status: "friend" });
    expect(found("open")).toMatchObject({ relation_status: "outgoing" });
    expect(found("shy")).toMatchObject({ presence_status: "offline", relation_status: "incoming" });
  });
});
