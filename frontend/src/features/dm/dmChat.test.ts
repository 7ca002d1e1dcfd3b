import { describe, expect, it } from "vitest";

import { applyThreadEvents, dmMessage, filterThreads, openFailureText, threadAfterMessage, unreadOnOpen } from "./dmChat";
import type { Thread } from "../../service/workspace/records";

const authors = new Map([
  ["me", { nickname: "Mila", avatar_url: "" }],
  ["p", { nickname: "Petr", avatar_url: "/a/p.png" }],
]);
const msg = (id: string, author: string, at: string) => dmMessage({ id, author_id: author, content: id, created_at: at }, authors)!;
const history = [
  msg("1", "p", "2026-12-16T10:00:00Z"),
  msg("2", "me", "2026-12-16T10:01:00Z"),
  msg("3", "p", "2026-12-16T10:02:00Z"),
  msg("4", "p", "2026-12-16T10:03:00Z"),
  msg("5", "p", "2026-12-16T10:04:00Z"),
];

describe("direct-message chat rules", () => {
  it("fills the author from the thread's two people when the record has none", () => {
    expect(history[0].author).toEqual({ nickname: "Petr", avatar_url: "/a/p.png" });
    const own = dmMessage({ id: "x", author_id: "p", author: { nickname: "Пётр" } }, authors)!;
    expect(own.author.nickname).toBe("Пётр");
  });

  it.each<[string, Partial<Thread>, string[]]>([
    ["newer than the last read time", { last_read_at: "2026-12-16T10:02:30Z", unread_count: 9 }, ["4", "5"]],
    ["without a read time, the peer's last unread_count", { last_read_at: null, unread_count: 3 }, ["3", "4", "5"]],
    ["nothing unread", { last_read_at: null, unread_count: 0 }, []],
  ])("unread on opening: %s", (_label, thread, ids) => {
    expect(unreadOnOpen(history, thread, "p")).toEqual(ids);
  });

  it.each([
    ["friends-only profile of a stranger", { profile: { privacy_message_scope: "friends" }, is_friend: false }, "boom", "Этот пользователь принимает личные сообщения только от друзей."],
    ["a friend of a friends-only profile, forbidden answer", { profile: { privacy_message_scope: "friends" }, is_friend: true }, "Forbidden", "Пользователь ограничил входящие личные сообщения."],
    ["any other failure", null, "thread not found", "thread not found"],
    ["an empty failure", null, "", "Не удалось открыть личный чат"],
  ])("opening failure: %s", (_label, profile, text, shown) => {
    expect(openFailureText(profile, text)).toBe(shown);
  });

  it("a new message becomes the thread's preview: text, else the first file's name, else a placeholder", () => {
    const thread: Thread = { id: "t", peer: { id: "p" }, unread_count: 4 };
    const withFile = dmMessage({ id: "f", author_id: "p", content: " ", created_at: "2026-12-16T11:00:00Z", attachments: [{ url: "/media/chat/1", file_name: "a.zip" }] }, authors)!;
    expect(threadAfterMessage(thread, withFile)).toMatchObject({ last_message: "a.zip", unread_count: 0, last_read_at: "2026-12-16T11:00:00Z" });
    expect(threadAfterMessage(thread, { ...withFile, attachments: [] }).last_message).toBe("Вложение");
  });

  it("searches the peer's nickname and the last message together", () => {
    const threads: Thread[] = [
      { id: "a", peer: { id: "1", nickname: "Olga" }, last_message: "увидимся завтра" },
      { id: "b", peer: { id: "2", nickname: "Petr" }, last_message: null },
    ];
    expect(filterThreads(threads, "  ЗАВТРА ").map((t) => t.id)).toEqual(["a"]);
    expect(filterThreads(threads, "olga увид").map((t) => t.id)).toEqual(["a"]);
    expect(filterThreads(threads, "").map((t) => t.id)).toEqual(["a", "b"]);
  });
});

describe("a thread's live events", () => {
  const at = (id: string, minute: number) => ({ id, thread_id: "t1", author_id: "bob", content: id, created_at: `2026-12-16T10:${String(minute).padStart(2, "0")}:00Z` });
  const loaded = [at("m50", 50), at("m51", 51)].map((r) => dmMessage(r, new Map())!);

  it("keeps an edit of an unloaded older message out, so the next older page still starts at the oldest loaded one", () => {
    const outcome = applyThreadEvents(loaded, [{ type: "dm.message.updated", data: { ...at("m1", 1), content: "правка" } }], new Map());
    expect(outcome.messages.map((m) => m.id)).toEqual(["m50", "m51"]);
  });

  it("applies a frame's events in order: new ones appended, an edit of a loaded one, a deletion", () => {
    const outcome = applyThreadEvents(
      loaded,
      [
        { type: "dm.message.created", data: at("m52", 52) },
        { type: "dm.message.updated", data: { ...at("m50", 50), content: "правка" } },
        { type: "dm.message.created", data: at("m53", 53) },
        { type: "dm.message.deleted", data: { id: "m52", thread_id: "t1" } },
        { type: "dm.message.created", data: {} },
      ],
      new Map(),
    );
    expect(outcome.messages.map((m) => [m.id, m.content])).toEqual([["m50", "правка"], ["m51", "m51"], ["m53", "m53"]]);
    expect(outcome.created.map((m) => m.id)).toEqual(["m52", "m53"]);
    expect(outcome.deleted).toEqual(["m52"]);
  });
});
