import { describe, expect, it } from "vitest";
import { baseMaskOf, planOf, readMask } from "./permissions";

describe("readMask", () => {
  it.each([
    ["decimal text", "1025", 1025n],
    ["text above 2^53 stays exact", "9007199254740993", 9007199254740993n],
    ["unreadable text", "12a", 0n],
    ["absent", undefined, 0n],
    ["safe number", 3, 3n],
    // Never widened: a large whole number is the integer it holds, and what
    // no 64-bit mask can be grants nothing.
    ["whole number above 2^53", 2 ** 60 + 2 ** 20, (1n << 60n) | (1n << 20n)],
    ["number past 64 bits", 2 ** 64, 0n],
    // Not cut to its low bits: 2^64 + 2^22 would otherwise grant MANAGE_SERVER.
    ["text past 64 bits", (2n ** 64n + 2n ** 22n).toString(), 0n],
    ["text of exactly 64 bits", (2n ** 64n - 1n).toString(), 2n ** 64n - 1n],
    ["fraction", 1.5, 0n],
    ["negative number", -1, 0n],
  ])("%s", (_label, input, expected) => {
    expect(readMask(input)).toBe(expected);
  });

  it("takes the base mask from the first field present", () => {
    expect(baseMaskOf({ basePerms: "4", base_permissions_mask: 8 })).toBe(4n);
    expect(baseMaskOf({ base_permissions_mask: 8 })).toBe(8n);
    expect(baseMaskOf(null)).toBe(0n);
  });

  it.each([
    ["PLATINUM", "platinum"],
    ["Pro_monthly", "pro"],
    ["", "free"],
    [undefined, "free"],
  ])("plan %s reads as %s", (input, expected) => {
    expect(planOf(input)).toBe(expected);
  });
});
