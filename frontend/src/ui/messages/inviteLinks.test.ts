import { describe, expect, it } from "vitest";

import { extractInviteLinks } from "./inviteLinks";

const ORIGIN = "https://velmora.test";

describe("invitation links in messages", () => {
  it("turns server and friend links into cards and leaves the rest of the text", () => {
    const cases: Array<[string, { text: string; serverCodes: string[]; friendSlugs: string[] }]> = [
      ["https://velmora.test/invites/AbC12", { text: "", serverCodes: ["AbC12"], friendSlugs: [] }],
      ["заходи /invites/x1, и сюда (https://velmora.test/friends/add/ann-u7).", { text: "заходи , и сюда ().", serverCodes: ["x1"], friendSlugs: ["ann-u7"] }],
      ["два раза /INVITES/q /invites/q", { text: "два раза", serverCodes: ["q"], friendSlugs: [] }],
      ["просто https://example.org/page и/или", { text: "просто https://example.org/page и/или", serverCodes: [], friendSlugs: [] }],
      ["a  \t b\n\n\n\nc   \n  d", { text: "a b\n\nc\nd", serverCodes: [], friendSlugs: [] }],
    ];
    for (const [content, want] of cases) expect(extractInviteLinks(content, ORIGIN), content).toEqual(want);
  });

  it("reads a 100 000-character run of spaces without a line break in linear time", () => {
    const started = performance.now();
    expect(extractInviteLinks(`a${" ".repeat(100000)}b`, ORIGIN).text).toBe("a b");
    expect(performance.now() - started).toBeLessThan(1000);
  });
});
