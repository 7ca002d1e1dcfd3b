// Where the participant panel of the sidebar sits: beside the row it was
// opened from, kept inside the window, as tall as its content within the
// window's bounds, and pinned near the top once it would not fit below the
// row.

export const PANEL_WIDTH = 296;
export const PANEL_OFFSET = 8;
export const PANEL_MARGIN = 16;
export const PANEL_GUESS_OTHER = 980;
export const PANEL_GUESS_SELF = 760;
export const PANEL_MIN_CONTENT = 560;
export const PANEL_MIN_CAP = 320;
const CAP_INSET = 32;
const PIN_SLACK = 40;

export type PanelAnchor = { top: number; right: number };
export type PanelPlacementInput = {
  anchor: PanelAnchor;
  viewport: { width: number; height: number };
  self: boolean;
  // The content's natural height, null until it has been measured.
  contentHeight: number | null;
};
export type PanelPlacement = { left: number; top: number; width: number; height: number; pinned: boolean };

const within = (value: number, min: number, max: number) => (max < min ? min : Math.min(Math.max(value, min), max));

export function placeParticipantPanel({ anchor, viewport, self, contentHeight }: PanelPlacementInput): PanelPlacement {
  const content = contentHeight === null ? (self ? PANEL_GUESS_SELF : PANEL_GUESS_OTHER) : Math.max(PANEL_MIN_CONTENT, contentHeight);
  const cap = Math.max(PANEL_MIN_CAP, viewport.height - CAP_INSET);
  const height = Math.min(content, cap);
  const pinned = content > cap - PIN_SLACK;
  const left = within(anchor.right + PANEL_OFFSET, PANEL_MARGIN, viewport.width - PANEL_WIDTH - PANEL_MARGIN);
  const top = pinned ? PANEL_MARGIN : within(anchor.top + PANEL_OFFSET, PANEL_MARGIN, viewport.height - height - PANEL_MARGIN);
  return { left, top, width: PANEL_WIDTH, height, pinned };
}

export function samePlacement(a: PanelPlacement | null, b: PanelPlacement): boolean {
  return !!a && a.left === b.left && a.top === b.top && a.height === b.height && a.pinned === b.pinned;
}
