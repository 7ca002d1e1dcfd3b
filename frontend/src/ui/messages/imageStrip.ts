// Scroll buttons of a message's image strip: shown while the strip can move
// more than a few pixels that way; a press moves by a good part of its width.

export const STRIP_SCROLL_SLACK_PX = 6;
export const STRIP_MIN_STEP_PX = 260;
export const STRIP_STEP_SHARE = 0.72;

export interface StripMetrics {
  scrollLeft: number;
  scrollWidth: number;
  clientWidth: number;
}

export function stripButtons(m: StripMetrics): { left: boolean; right: boolean } {
  return {
    left: m.scrollLeft > STRIP_SCROLL_SLACK_PX,
    right: m.scrollWidth - m.clientWidth - m.scrollLeft > STRIP_SCROLL_SLACK_PX,
  };
}

export function stripStep(clientWidth: number): number {
  return Math.max(STRIP_MIN_STEP_PX, STRIP_STEP_SHARE * clientWidth);
}
