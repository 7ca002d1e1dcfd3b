import { describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
  process.env.TZ = "Europe/Moscow";
});

import { groupMessagesByDay, messageTime } from "./grouping";
import { message } from "./testMessages";

describe("day grouping in the reader's time zone", () => {
  it("puts a message sent at 00:30 Moscow time under its own day, not the UTC one", () => {
    const groups = groupMessagesByDay([
      message("late", { created_at: "2026-12-15T20:00:00Z" }), // 23:00 on the 15th in Moscow
      message("after-midnight", { created_at: "2026-12-15T21:30:00Z" }), // 00:30 on the 16th
    ]);
    expect(groups.map((g) => [g.heading, g.clusters.flatMap((c) => c.messages.map((m) => m.id))])).toEqual([
      ["15 декабря 2026 г.", ["late"]],
      ["16 декабря 2026 г.", ["after-midnight"]],
    ]);
    expect(messageTime("2026-12-15T21:30:00Z")).toBe("00:30");
  });

  it("clusters consecutive messages of one author and heads unreadable dates as recent", () => {
    const groups = groupMessagesByDay([
      message("a1"),
      message("a2"),
      message("b1", { author_id: "u2" }),
      message("a3"),
      message("x", { created_at: "garbage" }),
    ]);
    expect(groups[0].clusters.map((c) => [c.authorId, c.messages.length])).toEqual([
      ["u1", 2],
      ["u2", 1],
      ["u1", 1],
    ]);
    expect(groups[1].heading).toBe("Недавно");
  });
});
