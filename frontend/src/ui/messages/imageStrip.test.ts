import { describe, expect, it } from "vitest";

import { stripButtons, stripStep } from "./imageStrip";

describe("image strip scrolling", () => {
  it.each([
    [{ scrollLeft: 0, scrollWidth: 500, clientWidth: 500 }, { left: false, right: false }],
    [{ scrollLeft: 0, scrollWidth: 506, clientWidth: 500 }, { left: false, right: false }],
    [{ scrollLeft: 0, scrollWidth: 507, clientWidth: 500 }, { left: false, right: true }],
    [{ scrollLeft: 7, scrollWidth: 1000, clientWidth: 500 }, { left: true, right: true }],
    [{ scrollLeft: 494, scrollWidth: 1000, clientWidth: 500 }, { left: true, right: false }],
  ])("buttons for %o", (metrics, buttons) => {
    expect(stripButtons(metrics)).toEqual(buttons);
  });

  it.each([
    [300, 260],
    [1000, 720],
  ])("a %i px strip moves by %i px", (width, step) => {
    expect(stripStep(width)).toBe(step);
  });
});
