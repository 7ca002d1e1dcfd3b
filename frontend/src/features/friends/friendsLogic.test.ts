import { describe, expect, it } from "vitest";

import { friendItem } from "../../service/workspace/records";
import {
  displayName,
  inviteCardLink,
  personalInviteLink,
  presenceLabel,
  readFriendsQuery,
  relationAfterRequest,
  searchResultButton,
  visibleFriends,
} from "./friendsLogic";

const q = (s: string) => new URLSearchParams(s);

describe("friends query", () => {
  it.each([
    ["no tab with waiting requests goes to pending", "", "online", 2, "pending"],
    ["no tab without requests keeps the filter", "", "all", 0, null],
    ["a tab wins over waiting requests", "tab=all", "pending", 2, "all"],
    ["the same tab changes nothing", "tab=online", "online", 0, null],
    ["an unknown tab behaves like none", "tab=weird", "online", 1, "pending"],
  ] as const)("%s", (_label, query, current, incoming, filter) => {
    expect(readFriendsQuery(q(query), current, incoming).filter).toBe(filter);
  });

  it("opens the add panel only for compose=1", () => {
    expect(readFriendsQuery(q("compose=1"), "all", 0).composerOpen).toBe(true);
    expect(readFriendsQuery(q("compose=true"), "all", 0).composerOpen).toBe(false);
  });
});

describe("friends labels and relations", () => {
  it("names, presence and filters", () => {
    expect(displayName({ first_name: "Анна", last_name: "", nickname: "anna" })).toBe("Анна");
    expect(displayName({ first_name: " ", last_name: "", nickname: "anna" })).toBe("anna");
    expect(presenceLabel("idle")).toBe("Нет на месте");
    expect(presenceLabel("ghost")).toBe("Не в сети");
    const friends = [{ status: "online" }, { status: "offline" }, { status: "dnd" }];
    expect(visibleFriends(friends, "online")).toHaveLength(2);
    expect(visibleFriends(friends, "all")).toHaveLength(3);
  });

  it("a result already requested cannot be requested again", () => {
    expect(searchResultButton("outgoing", false)).toEqual({ label: "Заявка отправлена", disabled: true });
    expect(searchResultButton("friend", false)).toEqual({ label: "Уже друг", disabled: true });
    expect(searchResultButton("none", false)).toEqual({ label: "Добавить", disabled: false });
    expect(searchResultButton("none", true)).toEqual({ label: "Отправляем...", disabled: true });
    expect(relationAfterRequest("auto_accepted")).toBe("friend");
    expect(relationAfterRequest("already_friends")).toBe("friend");
    expect(relationAfterRequest("sent")).toBe("outgoing");
  });
});

describe("links for other people", () => {
  it("builds the personal link and the invite card's link", () => {
    expect(personalInviteLink("https://v.example", "игрок 1", "u-9")).toBe(
      "https://v.example/friends/add/%D0%B8%D0%B3%D1%80%D0%BE%D0%BA%201-u-9",
    );
    expect(personalInviteLink("https://v.example", "", "")).toBe("https://v.example/friends/add/user-me");
    expect(inviteCardLink("https://v.example", "nick-1")).toBe("https://v.example/friends/add/nick-1");
  });
});

describe("a friend's entry", () => {
  it("keeps the note the service sends and the friendship's date", () => {
    const entry = { id: "b", nickname: "bob", note: "  Коллега по работе ", created_at: "2024-01-20T10:00:00Z", friends_since: "2026-03-05T10:00:00Z" };
    expect(friendItem(entry, new Map())).toMatchObject({ note: "Коллега по работе", since: "05 марта" });
    expect(friendItem({ id: "c", nickname: "carl", note: 7 } as never, new Map()).note).toBe("");
  });
});
