import { describe, expect, it } from "vitest";

import { displayDate, isOutside, monthGrid, moveDay } from "./calendar";

describe("calendar", () => {
  it("a month's grid runs Monday to Sunday with the neighbouring months' days", () => {
    // December 2026 starts on a Tuesday and ends on a Thursday.
    const grid = monthGrid(2026, 11);
    expect(grid).toHaveLength(35);
    expect(grid[0]).toEqual({ value: "2026-11-30", day: 30, inMonth: false });
    expect(grid[1]).toEqual({ value: "2026-12-01", day: 1, inMonth: true });
    expect(grid[34]).toEqual({ value: "2027-01-03", day: 3, inMonth: false });
    // February 2027 starts on a Monday and fills four whole weeks.
    expect(monthGrid(2027, 1)).toHaveLength(28);
  });

  it.each([
    ["2024-01-31", 2024, 1, "2024-02-29"],
    ["2023-01-31", 2023, 1, "2023-02-28"],
    ["2024-03-15", 2020, 5, "2020-06-15"],
    ["", 2024, 1, ""],
  ])("the day of %s moved to %i-%i is %s", (value, year, month0, moved) => {
    expect(moveDay(value, year, month0)).toBe(moved);
  });

  it("shows dates as DD.MM.YYYY and limits them to the allowed range", () => {
    expect(displayDate("2026-03-05")).toBe("05.03.2026");
    expect(displayDate("2026-02-30")).toBe("");
    expect(isOutside("2026-12-16", undefined, "2026-12-15")).toBe(true);
    expect(isOutside("2026-12-15", "2026-01-01", "2026-12-15")).toBe(false);
  });
});
