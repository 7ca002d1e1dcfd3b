import { describe, expect, it } from "vitest";
import { ALL_BITS, baseMaskOf, planOf, readMask } from "./permissions";

describe("readMask", () => {
  it.each([
    ["decimal text", "1025", 1025n],
    ["text above 2^53 stays exact", "9007199254740993", 9007199254740993n],
    ["unreadable text", "12a", 0n],
    ["absent", undefined, 0n],
    ["safe number", 3, 3n],
    ["number beyond the exact range", 2 ** 60, ALL_BITS],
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
