import { describe, expect, it } from "vitest";
import { foldedText } from "./longText";

describe("folded long messages", () => {
  it.each([
    ["a short text stays whole", "коротко", 10, null],
    ["cut at the last space near the limit", "слово слово слово", 12, "слово слово…"],
    ["a run without spaces is cut at the limit", "abcdefghijkl", 5, "abcde…"],
    ["never between the halves of a pair", "abcd😀efgh", 5, "abcd…"],
  ])("%s", (_, text, limit, folded) => {
    expect(foldedText(text, limit)).toBe(folded);
  });
});
