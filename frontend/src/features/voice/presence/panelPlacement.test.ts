import { describe, expect, it } from "vitest";
import { placeParticipantPanel, type PanelPlacementInput } from "./panelPlacement";

const WIDE = { width: 1180, height: 760 };
const at = (top: number, right: number) => ({ top, right });

describe("participant panel placement", () => {
  // Window 1180 × 760: the height cap is 728 and the panel pins once its
  // content passes 688.
  it.each<[string, PanelPlacementInput, { left: number; top: number; height: number; pinned: boolean }]>([
    ["beside the row: 8 px right of and below its top right corner", { anchor: at(100, 240), viewport: WIDE, self: false, contentHeight: 600 }, { left: 248, top: 108, height: 600, pinned: false }],
    ["short content still takes 560 px", { anchor: at(100, 240), viewport: WIDE, self: false, contentHeight: 200 }, { left: 248, top: 108, height: 560, pinned: false }],
    ["near the bottom it moves up to stay 16 px inside", { anchor: at(600, 240), viewport: WIDE, self: false, contentHeight: 600 }, { left: 248, top: 144, height: 600, pinned: false }],
    ["near the right edge it moves left to stay 16 px inside", { anchor: at(100, 1100), viewport: WIDE, self: false, contentHeight: 600 }, { left: 868, top: 108, height: 600, pinned: false }],
    ["above the window's top it comes down to 16 px", { anchor: at(-50, 240), viewport: WIDE, self: false, contentHeight: 600 }, { left: 248, top: 16, height: 600, pinned: false }],
    ["content of exactly the cap less 40 is not pinned", { anchor: at(100, 240), viewport: WIDE, self: false, contentHeight: 688 }, { left: 248, top: 56, height: 688, pinned: false }],
    ["content over the cap less 40 pins 16 px from the top", { anchor: at(100, 240), viewport: WIDE, self: false, contentHeight: 689 }, { left: 248, top: 16, height: 689, pinned: true }],
    ["content over the cap is cut to the window less 32", { anchor: at(300, 240), viewport: WIDE, self: false, contentHeight: 1400 }, { left: 248, top: 16, height: 728, pinned: true }],
    ["before measuring another user is guessed at 980", { anchor: at(100, 240), viewport: { width: 1180, height: 1200 }, self: false, contentHeight: null }, { left: 248, top: 108, height: 980, pinned: false }],
    ["before measuring oneself is guessed at 760", { anchor: at(100, 240), viewport: { width: 1180, height: 1200 }, self: true, contentHeight: null }, { left: 248, top: 108, height: 760, pinned: false }],
    ["the guess for another user pins in a 760 px window", { anchor: at(100, 240), viewport: WIDE, self: false, contentHeight: null }, { left: 248, top: 16, height: 728, pinned: true }],
    ["a low window keeps a 320 px cap", { anchor: at(100, 240), viewport: { width: 1180, height: 300 }, self: false, contentHeight: 600 }, { left: 248, top: 16, height: 320, pinned: true }],
    ["a narrow window keeps it 16 px from the left", { anchor: at(100, 240), viewport: { width: 300, height: 760 }, self: false, contentHeight: 600 }, { left: 16, top: 108, height: 600, pinned: false }],
  ])("%s", (_name, input, expected) => {
    expect(placeParticipantPanel(input)).toEqual({ ...expected, width: 296 });
  });
});
