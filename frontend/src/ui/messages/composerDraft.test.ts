import { describe, expect, it } from "vitest";
import { remainingAfterSend } from "./composerDraft";

describe("composer after a successful send", () => {
  const a = { name: "a.png" };
  const b = { name: "b.png" };
  it.each([
    ["nothing changed meanwhile", { text: "hi", files: [a], replyId: "r1" }, { text: "", files: [], replyId: null }],
    ["more typed after the sent text", { text: "hi and more", files: [a], replyId: "r1" }, { text: "and more", files: [], replyId: null }],
    ["the text rewritten, a file added, another reply picked", { text: "other", files: [a, b], replyId: "r2" }, { text: "other", files: [b], replyId: "r2" }],
  ])("%s", (_, current, expected) => {
    expect(remainingAfterSend(current, { text: "hi", files: [a], replyId: "r1" })).toEqual(expected);
  });
});
