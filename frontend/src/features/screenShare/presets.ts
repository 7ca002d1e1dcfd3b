// Quality presets of the native share: what the server's plan, a direct
// call and the screen allow, and the capture profile that follows.
import type { CaptureProfile, Source } from "./records";

export type Plan = "free" | "pro" | "platinum";
export type ScreenClass = 720 | 1080 | 1440;
export type PresetId = "demo" | "game" | "custom";

export type QualityScope = {
  plan: Plan;
  directCall: boolean;
  screenClass: ScreenClass;
};

const PLAN_RANK: Record<Plan, number> = { free: 1, pro: 2, platinum: 3 };

export function readPlan(serverPlan: string | undefined): Plan {
  const text = (serverPlan ?? "").trim().toLowerCase();
  if (text.includes("plat") || text.includes("premium")) return "platinum";
  if (text.includes("pro") || text.includes("plus")) return "pro";
  return "free";
}

export function isDirectCall(scope: string | undefined): boolean {
  return (scope ?? "").trim().toLowerCase() === "dm";
}

export function screenClassOf(height: number): ScreenClass {
  if (height >= 1440) return 1440;
  if (height >= 1080) return 1080;
  return 720;
}

// The larger of the screen's available height and the window's inner height.
export function screenClassFrom(availableHeight: number, innerHeight: number): ScreenClass {
  return screenClassOf(Math.max(Number(availableHeight) || 0, Number(innerHeight) || 0));
}

export function planLimitHeight(height: number, scope: QualityScope): number {
  if (scope.directCall) return 720;
  if (height === 1440) return scope.plan === "platinum" ? 1440 : scope.plan === "pro" ? 1080 : 720;
  if (height === 1080 && scope.plan === "free") return 720;
  return height;
}

export function planLimitFrameRate(frameRate: number, scope: QualityScope): number {
  if (frameRate === 60 && (scope.directCall || PLAN_RANK[scope.plan] < PLAN_RANK.pro)) return 30;
  return frameRate;
}

export function screenLimitHeight(height: number, screenClass: ScreenClass): number {
  if (screenClass === 1440) return height;
  if (screenClass === 1080) return height === 1440 ? 1080 : height;
  return 720;
}

function sourceLimitHeight(height: number, source: Source | null | undefined): number {
  return source?.height ? screenLimitHeight(height, screenClassOf(source.height)) : height;
}

export function widthOf(height: number): number {
  if (height === 1440) return 2560;
  if (height === 1080) return 1920;
  return 1280;
}

export function bitrateKbps(height: number, frameRate: number, plan: Plan): number {
  const free = plan === "free";
  if (height >= 1440) return frameRate >= 60 ? 18000 : frameRate >= 30 ? 14000 : 18000;
  if (height >= 1080) return frameRate >= 60 ? 14000 : frameRate >= 30 ? 10000 : 12500;
  if (height >= 900) return frameRate >= 60 ? 8000 : frameRate >= 30 ? 6000 : 8500;
  if (height >= 720) {
    if (frameRate >= 30) return free ? 6500 : 7000;
    if (frameRate >= 15) return free ? 5200 : 6000;
    return free ? 5800 : 6800;
  }
  return 1800;
}

export const PRESETS: ReadonlyArray<{ id: PresetId; label: string; note: string; footerNote: string }> = [
  {
    id: "demo",
    label: "Демонстрация",
    note: "Документы, браузер и статичный интерфейс",
    footerNote: "Сбалансированный режим по сценарию и тарифу",
  },
  { id: "game", label: "Для игры", note: "Динамичный контент и игры", footerNote: "Профиль для динамичной картинки" },
  { id: "custom", label: "Свои настройки", note: "Ручной выбор разрешения и FPS", footerNote: "Пользовательские параметры захвата" },
];

export function presetOf(id: PresetId) {
  return PRESETS.find((preset) => preset.id === id) ?? PRESETS[0];
}

export type PresetChoice = {
  preset: PresetId;
  customHeight?: number;
  customFrameRate?: number;
};

export function captureProfile(choice: PresetChoice, scope: QualityScope, source: Source | null | undefined): CaptureProfile {
  let height: number;
  let frameRate: number;
  let contentHint: string;
  const lowTier = scope.directCall || scope.plan === "free";
  if (choice.preset === "custom") {
    height = planLimitHeight(choice.customHeight || 720, scope);
    frameRate = planLimitFrameRate(choice.customFrameRate || 30, scope);
    contentHint = "detail";
  } else if (choice.preset === "game") {
    height = planLimitHeight(lowTier ? 720 : 1080, scope);
    frameRate = planLimitFrameRate(lowTier ? 30 : 60, scope);
    const wholeScreen = source?.kind === "screen" || source?.kind === "display";
    contentHint = wholeScreen && frameRate > 30 ? "motion-premium" : "motion";
  } else {
    height = planLimitHeight(scope.plan === "free" ? 720 : 1080, scope);
    frameRate = planLimitFrameRate(15, scope);
    contentHint = "detail";
  }
  height = sourceLimitHeight(screenLimitHeight(height, scope.screenClass), source);
  return { width: widthOf(height), height, frameRate, bitrateKbps: bitrateKbps(height, frameRate, scope.plan), contentHint };
}

export function profileSummary(profile: Pick<CaptureProfile, "height" | "frameRate">): string {
  return `${profile.height}p | ${profile.frameRate} fps`;
}

export function choiceLabel(preset: PresetId, profile: CaptureProfile): string {
  return `${presetOf(preset).label} — ${profileSummary(profile)}`;
}

// System audio goes with the share when the host and the source support it:
// always for the fixed presets, as the switch says for the custom one.
export function includesSystemAudio(
  preset: PresetId,
  audioSwitch: boolean,
  hostSupportsAudio: boolean,
  source: Source | null | undefined,
): boolean {
  if (!hostSupportsAudio || source?.supportsSystemAudio === false) return false;
  return preset === "custom" ? audioSwitch : true;
}

export type Offered = { value: number; allowed: boolean; reason: string };

export function customHeights(scope: QualityScope): Offered[] {
  const planAllows = (height: number) => planLimitHeight(height, scope) === height;
  const refusal = (height: number) => {
    if (planAllows(height)) return "";
    if (scope.directCall) return "В личных звонках доступно только 720p.";
    return height === 1440 ? "1440p доступно на тарифе Platinum." : "1080p доступно начиная с тарифа Pro.";
  };
  return [
    { value: 720, allowed: true, reason: "" },
    { value: 1080, allowed: planAllows(1080) && scope.screenClass >= 1080, reason: refusal(1080) },
    { value: 1440, allowed: planAllows(1440) && scope.screenClass === 1440, reason: refusal(1440) },
  ];
}

export function customFrameRates(scope: QualityScope): Offered[] {
  const allowed = planLimitFrameRate(60, scope) === 60;
  const reason = allowed ? "" : scope.directCall ? "В личных звонках доступно до 30 fps." : "60 fps доступно начиная с тарифа Pro.";
  return [
    { value: 15, allowed: true, reason: "" },
    { value: 30, allowed: true, reason: "" },
    { value: 60, allowed, reason },
  ];
}

export function planNote(scope: QualityScope): string {
  if (scope.directCall) return "Для личных звонков действует безопасный лимит 720p и до 30 fps.";
  if (scope.plan === "free") return "Pro откроет Full HD и 60 fps для более выразительной трансляции.";
  if (scope.plan === "pro") return "Platinum откроет 1440p и максимальный запас качества.";
  return "";
}

export const TOP_PLAN_CUSTOM_NOTE = "Максимальные пресеты уже доступны на вашем тарифе.";

export function settingsHeader(scope: QualityScope): string {
  if (scope.directCall) return "Личный звонок: действует лимит до 720p и 30 fps.";
  return `Тариф: ${scope.plan === "platinum" ? "Platinum" : scope.plan === "pro" ? "Pro" : "Free"}`;
}

// The server's screen target caps the profile: "low" to 720p at 15 fps,
// "medium" to 720p at 30 fps, each with the 720p bitrate of that rate.
export function policyProfile(profile: CaptureProfile, target: string, plan: Plan): CaptureProfile {
  if (target !== "low" && target !== "medium") return profile;
  const frameRate = Math.min(profile.frameRate, target === "low" ? 15 : 30);
  return {
    width: Math.min(profile.width, 1280),
    height: Math.min(profile.height, 720),
    frameRate,
    bitrateKbps: Math.min(profile.bitrateKbps, bitrateKbps(720, target === "low" ? 15 : frameRate, plan)),
    contentHint: profile.contentHint,
  };
}
