// The three lines and the chip of the noise and echo section, from the
// chosen profile and backend and the engine's live report.
import type { DenoiseBackend, ProfileName, VoicePrefsPatch } from "../../../service/voice/voicePrefs";
import type { EngineSnapshot } from "./snapshot";

export type DenoiseView = {
  requested: string;
  resolved: string;
  fallbackApplied: boolean;
  loadError: string;
  switching: boolean;
};

export function denoiseView(profile: ProfileName, chosen: DenoiseBackend, snapshot: EngineSnapshot | null, live: boolean): DenoiseView {
  const rt = live && snapshot ? snapshot.runtime : null;
  const own = profile === "studio" ? "fallback" : profile === "auto" ? "rnnoise" : chosen;
  const requested = rt ? rt.denoiseBackendRequested : own;
  const resolved = rt ? rt.denoiseBackendResolved : requested;
  const fallbackApplied = !!rt && rt.denoiseFallbackApplied && requested !== resolved;
  const loadError = rt ? rt.denoiseModelLoadError : "";
  return { requested, resolved, fallbackApplied, loadError, switching: !!rt && !fallbackApplied && loadError === "" && requested !== resolved };
}

type Row = { active: string; fallback: (resolved: string) => string; switching: string; otherwise: string };

const CUSTOM_ROWS: Record<DenoiseBackend, Row> = {
  fallback: {
    active: "Шумоподавление выключено",
    fallback: () => "Отключаем шумоподавление...",
    switching: "Отключаем шумоподавление...",
    otherwise: "Отключаем шумоподавление...",
  },
  system: {
    active: "Обычное шумоподавление активно",
    fallback: (r) => (r === "rnnoise" ? "Обычное шумоподавление недоступно, используем RNNoise" : "Обычное шумоподавление временно недоступно"),
    switching: "Переключаем на обычное шумоподавление...",
    otherwise: "Обычное шумоподавление выбрано",
  },
  deepfilternet: {
    active: "DeepFilterNet активен",
    fallback: (r) =>
      r === "rnnoise"
        ? "DeepFilterNet недоступен, используем RNNoise"
        : r === "system"
          ? "DeepFilterNet недоступен, используем обычное шумоподавление"
          : "DeepFilterNet недоступен",
    switching: "Переключаем на DeepFilterNet...",
    otherwise: "DeepFilterNet выбран",
  },
  rnnoise: {
    active: "RNNoise активен",
    fallback: () => "RNNoise временно недоступен",
    switching: "Переключаем на RNNoise...",
    otherwise: "RNNoise выбран",
  },
};

export function denoiseStatusLine(profile: ProfileName, chosen: DenoiseBackend, v: DenoiseView): string {
  if (profile === "studio") return "В студии локальное шумоподавление отключено";
  if (profile === "auto") {
    switch (v.resolved) {
      case "deepfilternet":
        return "Авто-режим использует DeepFilterNet";
      case "system":
        return "Авто-режим использует обычное шумоподавление";
      case "fallback":
        return "Авто-режим временно без шумоподавления";
      default:
        return "Авто-режим использует RNNoise";
    }
  }
  const row = CUSTOM_ROWS[chosen];
  if (v.resolved === chosen) return row.active;
  if (v.fallbackApplied) return row.fallback(v.resolved);
  if (v.switching) return row.switching;
  return row.otherwise;
}

export function denoiseExplanation(profile: ProfileName, v: DenoiseView, snapshot: EngineSnapshot | null, live: boolean): string {
  const rt = snapshot?.runtime;
  if (profile === "studio") {
    if (rt?.studioRawVerified) return "Локальная обработка отключена. Если звук все еще плохой, это уже ограничение браузера, системы или устройства.";
    return rt?.studioRawReason || "Студия старается дать максимально настоящий сигнал, но среда не всегда гарантирует полностью сырой сигнал.";
  }
  if (profile === "auto") return "Этим модулем управляет профиль «Изоляция голоса». Для ручного выбора переключитесь в «Пользовательский».";
  if (v.loadError) return v.loadError;
  if (!live || !rt) return "Режим сохранён. При следующем захвате микрофона движок применит его и покажет фактический backend.";
  if (rt.denoisePerformanceRisk) return rt.denoisePerformanceRisk;
  if (rt.denoiseFallbackApplied) return rt.dspPolicyReason || "Система выбрала совместимый путь без разрыва микрофона.";
  return "Выбранный режим управляет тем, как очищается голос перед отправкой в канал.";
}

const CHIPS: Record<DenoiseBackend, string> = {
  fallback: "Выключено",
  system: "Обычное шумоподавление",
  deepfilternet: "DeepFilterNet",
  rnnoise: "RNNoise",
};

export function denoiseModeChip(profile: ProfileName, chosen: DenoiseBackend): string {
  if (profile === "studio") return "Отключено в Студии";
  if (profile === "auto") return "Управляется профилем";
  return CHIPS[chosen];
}

export const DENOISE_CHOICES: readonly { value: DenoiseBackend; label: string }[] = [
  { value: "fallback", label: "Выключено" },
  { value: "system", label: "Обычное шумоподавление" },
  { value: "rnnoise", label: "RNNoise" },
  { value: "deepfilternet", label: "DeepFilterNet" },
];

export const denoiseMenuDisabled = (profile: ProfileName) => profile !== "custom";

// "system" means the browser's own processing; every other choice turns it off.
export function denoiseChoicePatch(backend: DenoiseBackend): VoicePrefsPatch {
  const on = backend === "system";
  return { denoiseBackend: backend, standardProcessing: on, noiseSuppression: on, autoGainControl: on };
}

export type EchoView = { disabled: boolean; badge: string; shownOn: boolean; description: string };

export function echoView(profile: ProfileName, echoCancellation: boolean, snapshot: EngineSnapshot | null): EchoView {
  if (profile === "studio") return { disabled: true, badge: "", shownOn: false, description: "В студии локальное эхоподавление не участвует." };
  if (profile === "auto")
    return { disabled: true, badge: "Управляется профилем", shownOn: echoCancellation, description: "В режиме Авто этот модуль управляется профилем и политикой движка." };
  const description = echoCancellation
    ? snapshot?.runtime.echoPolicyReason ||
      "Если расширенный backend временно недоступен, система использует совместимый внутренний путь без показа лишних режимов."
    : "При выключении система не пытается подавлять отражения от колонок.";
  return { disabled: false, badge: "", shownOn: echoCancellation, description };
}
