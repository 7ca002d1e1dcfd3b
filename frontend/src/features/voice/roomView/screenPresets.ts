// The browser screen-share picker's quality presets, gated by the server's
// plan, and the capture and publish options a preset starts with.

export type Plan = "free" | "pro" | "platinum";
export type ScreenPreset = {
  id: string;
  label: string;
  resolutionLabel: string;
  width: number;
  height: number;
  fps: number;
  plan: Plan;
  description: string;
};

export const SCREEN_PRESETS: readonly ScreenPreset[] = [
  { id: "360p30", label: "Эконом", resolutionLabel: "360p / 30 FPS", width: 640, height: 360, fps: 30, plan: "free", description: "Самый лёгкий режим, когда важна стабильность и низкий битрейт." },
  { id: "720p30", label: "Базовое", resolutionLabel: "720p / 30 FPS", width: 1280, height: 720, fps: 30, plan: "free", description: "Надёжный режим для обычных звонков и бесплатного тарифа." },
  { id: "720p60", label: "Плавное", resolutionLabel: "720p / 60 FPS", width: 1280, height: 720, fps: 60, plan: "pro", description: "Более плавная картинка для интерфейсов и игр." },
  { id: "1080p30", label: "Чёткое", resolutionLabel: "1080p / 30 FPS", width: 1920, height: 1080, fps: 30, plan: "pro", description: "Высокая детализация для документов, кода и браузера." },
  { id: "1080p60", label: "Pro Max", resolutionLabel: "1080p / 60 FPS", width: 1920, height: 1080, fps: 60, plan: "pro", description: "Лучший режим для Pro: чётко и плавно одновременно." },
  { id: "1440p30", label: "Detail+", resolutionLabel: "1440p / 30 FPS", width: 2560, height: 1440, fps: 30, plan: "platinum", description: "Повышенная детализация для больших экранов и демо." },
  { id: "1440p60", label: "Максимум", resolutionLabel: "1440p / 60 FPS", width: 2560, height: 1440, fps: 60, plan: "platinum", description: "Максимальное качество демонстрации для Platinum." },
];

const RANK: Record<Plan, number> = { free: 1, pro: 2, platinum: 3 };
const CAPS: Record<Plan, { name: string; resolution: string; fps: number }> = {
  free: { name: "Free", resolution: "720p", fps: 30 },
  pro: { name: "Pro", resolution: "1080p", fps: 60 },
  platinum: { name: "Platinum", resolution: "1440p", fps: 60 },
};

// A missing plan (and every call) counts as free.
export function readPlan(value: unknown): Plan {
  const text = typeof value === "string" ? value.toLowerCase() : "";
  if (text.includes("plat")) return "platinum";
  if (text.includes("pro")) return "pro";
  return "free";
}

export function presetAllowed(preset: ScreenPreset, plan: Plan): boolean {
  return RANK[plan] >= RANK[preset.plan];
}

export function allowedPresets(plan: Plan): ScreenPreset[] {
  return SCREEN_PRESETS.filter((p) => presetAllowed(p, plan));
}

export function initialPreset(askedId: string | undefined, plan: Plan): ScreenPreset {
  const allowed = allowedPresets(plan);
  return allowed.find((p) => p.id === askedId) ?? allowed.find((p) => p.id === "720p30") ?? allowed[allowed.length - 1];
}

export function planSummary(plan: Plan): string {
  const cap = CAPS[plan];
  return `${cap.name}: до ${cap.resolution} / ${cap.fps} FPS. Доступно пресетов: ${allowedPresets(plan).length}.`;
}

export type Encoding = { width: number; height: number; maxBitrate: number; maxFramerate: number };

function layer(width: number, height: number, maxBitrate: number, maxFramerate: number): Encoding {
  return { width, height, maxBitrate, maxFramerate };
}

const L180 = layer(320, 180, 160_000, 20);
const L360 = layer(640, 360, 450_000, 20);
const L720 = layer(1280, 720, 1_700_000, 30);

// The encoding follows the preset's size with the bitrate of that size, and
// publishes at the preset's own frame rate so a 60 fps preset stays smooth.
export function screenPublishOptions(preset: ScreenPreset): { simulcast: false; screenShareEncoding: Encoding; screenShareSimulcastLayers: Encoding[] } {
  const { width, height, fps } = preset;
  if (height >= 1440 || width >= 2560) return { simulcast: false, screenShareEncoding: layer(2560, 1440, 5_000_000, fps), screenShareSimulcastLayers: [L360, L720] };
  if (height >= 1080 || width >= 1920) return { simulcast: false, screenShareEncoding: layer(1920, 1080, 2_500_000, fps), screenShareSimulcastLayers: [L360, L720] };
  if (height >= 720 || width >= 1280) return { simulcast: false, screenShareEncoding: layer(1280, 720, 1_500_000, fps), screenShareSimulcastLayers: [L180, L360] };
  return { simulcast: false, screenShareEncoding: layer(640, 360, 200_000, fps), screenShareSimulcastLayers: [L180] };
}

export type PickerTab = "apps" | "screen" | "devices";

export function screenCaptureOptions(preset: ScreenPreset, withAudio: boolean, enhanced: boolean, tab: PickerTab): Record<string, unknown> {
  const options: Record<string, unknown> = {
    audio: withAudio ? (enhanced ? { suppressLocalAudioPlayback: false, echoCancellation: false, noiseSuppression: false, autoGainControl: false } : { suppressLocalAudioPlayback: false }) : false,
    resolution: { width: preset.width, height: preset.height, frameRate: preset.fps, aspectRatio: preset.width / preset.height },
    contentHint: preset.fps >= 60 ? "motion" : "detail",
  };
  if (enhanced) {
    options.selfBrowserSurface = "exclude";
    options.surfaceSwitching = "include";
    options.systemAudio = withAudio ? "include" : "exclude";
    options.monitorTypeSurfaces = tab === "screen" ? "include" : "exclude";
    if (tab === "apps") options.preferCurrentTab = true;
  }
  return options;
}
