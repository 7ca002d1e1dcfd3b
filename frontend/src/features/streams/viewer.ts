// The viewer side of a stream room: which server address to join, quality
// preferences and the chat column's width.

export const LIVEKIT_DEFAULT_PORT = "7880";

export interface PageLocation {
  protocol: string;
  host: string;
}

// The LiveKit address to join. A page served over HTTPS cannot open a plain
// socket to port 7880, so it goes through its own host over WSS; otherwise the
// token's address is reduced to its scheme and host (port included).
export function viewerServerUrl(tokenUrl: string, page: PageLocation): string | null {
  let url: URL;
  try {
    url = new URL(tokenUrl);
  } catch {
    return null;
  }
  if (page.protocol === "https:" && url.port === LIVEKIT_DEFAULT_PORT) return `wss://${page.host}`;
  const secure = url.protocol === "wss:" || url.protocol === "https:" || page.protocol !== "http:";
  return `${secure ? "wss" : "ws"}://${url.host}`;
}

export type QualityChoice = "auto" | "high" | "medium" | "low";

export interface ViewerQuality {
  camera: QualityChoice;
  screen: QualityChoice;
}

export const VIEWER_QUALITY_KEY = "vl:stream:viewerQuality";
export const CHAT_WIDTH_KEY = "vl:stream:chatWidth";
export const CHAT_WIDTH_MIN = 320;
export const CHAT_WIDTH_MAX = 560;
export const CHAT_WIDTH_DEFAULT = 380;

const choice = (v: unknown): QualityChoice => (v === "high" || v === "medium" || v === "low" ? v : "auto");

export function readViewerQuality(raw: string | null): ViewerQuality {
  try {
    const v = raw ? (JSON.parse(raw) as Record<string, unknown>) : {};
    return { camera: choice(v?.camera), screen: choice(v?.screen) };
  } catch {
    return { camera: "auto", screen: "auto" };
  }
}

// "auto" asks for the high layer.
export function requestedLayer(c: QualityChoice): "high" | "medium" | "low" {
  return c === "auto" ? "high" : c;
}

const LEVEL_LABELS = { high: "Высокое", medium: "Среднее", low: "Низкое", auto: "Авто" } as const;

export function effectiveLevelLabel(c: QualityChoice, receivedHeight: number | null): string {
  if (c !== "auto") return LEVEL_LABELS[c];
  if (receivedHeight === null || !(receivedHeight > 0)) return LEVEL_LABELS.auto;
  return receivedHeight <= 240 ? LEVEL_LABELS.low : receivedHeight <= 360 ? LEVEL_LABELS.medium : LEVEL_LABELS.high;
}

export function clampChatWidth(width: number): number {
  if (!Number.isFinite(width)) return CHAT_WIDTH_DEFAULT;
  return Math.min(CHAT_WIDTH_MAX, Math.max(CHAT_WIDTH_MIN, width));
}

export function readChatWidth(raw: string | null): number {
  const value = raw === null ? Number.NaN : Number(raw);
  return Number.isFinite(value) ? clampChatWidth(value) : CHAT_WIDTH_DEFAULT;
}

// Dragging the separator left widens the chat.
export function draggedChatWidth(startWidth: number, startX: number, pointerX: number): number {
  return clampChatWidth(startWidth + startX - pointerX);
}
