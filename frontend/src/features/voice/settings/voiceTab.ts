// The texts and derived values of the voice and video tab: volumes, the
// active microphone, profiles, sensitivity, the live gate block, the meter
// and the test status.
import { outputSelectionSupported } from "../devices/playback";
import { playbackGain, type ProfileName, type VoicePrefs, type VoicePrefsPatch } from "../../../service/voice/voicePrefs";
import { type DeviceEnvironment } from "../devices/environment";
import type { EngineSnapshot } from "./snapshot";

export const DEFAULT_LABELS = {
  audioinput: "Системный микрофон",
  audiooutput: "Системный вывод",
  videoinput: "Системная камера",
} as const;

export function effectiveVolumeText(prefs: Pick<VoicePrefs, "speakerVolume" | "speakerBoost">): string {
  return `Эффективная громкость: ${Math.round(playbackGain(prefs) * 100)}%`;
}

export function speakerLabel(prefs: Pick<VoicePrefs, "speakerVolume" | "speakerBoost">): string {
  return `${Math.round(prefs.speakerVolume)}% · усиление ${Math.round(prefs.speakerBoost)}%`;
}

type Labelled = { value: string; label: string };

// Names the microphone the engine applied.
export function activeMicrophoneText(snapshot: EngineSnapshot | null, inputs: readonly Labelled[]): string {
  if (!snapshot) return "Активен: не определён";
  const id = snapshot.appliedDeviceId || snapshot.requestedMicrophoneId;
  if (id === "default") return `Активен: ${DEFAULT_LABELS.audioinput}`;
  const listed = inputs.find((o) => o.value === id && o.value !== "default");
  return `Активен: ${listed?.label || snapshot.microphoneLabel || "не определён"}`;
}

export const MIC_VOLUME_STUDIO_NOTE = "В студии локальное усиление не участвует в обработке сигнала.";
export const micVolumeDisabled = (profile: ProfileName) => profile === "studio";

export const PROFILES: readonly { value: ProfileName; label: string }[] = [
  { value: "auto", label: "Изоляция голоса" },
  { value: "studio", label: "Студия" },
  { value: "custom", label: "Пользовательский" },
];

export function profileHint(profile: ProfileName): string {
  if (profile === "studio") return "Сигнал без локальной обработки.";
  if (profile === "custom") return "Ручной режим для точной настройки чувствительности и обработки.";
  return "Автоматический режим держит акцент на речи и сам подбирает настрйоки.";
}

// The automatic-sensitivity switch moves between the auto and custom profiles.
export const autoSensitivityOn = (profile: ProfileName) => profile === "auto";
export const autoSensitivityPatch = (on: boolean): VoicePrefsPatch => ({ selectedProfile: on ? "auto" : "custom" });

export function sensitivityText(prefs: Pick<VoicePrefs, "inputSensitivity" | "gateCloseThreshold">): string {
  const open = Math.round(prefs.inputSensitivity);
  const close = prefs.gateCloseThreshold > 0 ? Math.round(prefs.gateCloseThreshold) : Math.max(0, open - 8);
  return `Открытие ${open}%, закрытие ${close}%.`;
}

const GATE_LABELS: Record<string, string> = {
  closed: "Закрыт",
  opening: "Открывается",
  open: "Открыт",
  holding: "Удержание",
  closing: "Затухание",
};

export const gateLabel = (state: string) => GATE_LABELS[state] ?? "Ожидает";

export function voicePassText(profile: ProfileName, snapshot: EngineSnapshot | null): string {
  if (profile === "studio") return "Наблюдение за сырым входом без локального gate.";
  const gate = gateLabel(snapshot?.runtime.gateState ?? "");
  return snapshot?.runtime.gateOpen
    ? `Сейчас голос проходит в канал. Gate: ${gate}.`
    : `Сейчас публикация голоса закрыта. Gate: ${gate}.`;
}

export type MicTestState = "idle" | "recording" | "processing" | "ready";

export function meterLevel(profile: ProfileName, test: MicTestState, testLevel: number, ownLevel: number, snapshot: EngineSnapshot | null): number {
  if (test === "recording") return testLevel;
  const rt = snapshot?.runtime;
  if (profile === "studio") return rt?.rawLevel ?? ownLevel;
  return rt?.effectivePublishLevel ?? rt?.postGainLevel ?? ownLevel;
}

export function meterThreshold(profile: ProfileName, inputSensitivity: number, snapshot: EngineSnapshot | null): number | null {
  if (profile === "studio") return null;
  return snapshot?.runtime.decisionThreshold ?? snapshot?.runtime.gateThreshold ?? inputSensitivity;
}

export const METER_SEGMENTS = 24;

export type MeterSegment = { lit: boolean; threshold: boolean; warning: boolean; height: number };

export function meterSegments(level: number, threshold: number | null): MeterSegment[] {
  const step = 100 / METER_SEGMENTS;
  return Array.from({ length: METER_SEGMENTS }, (_, i) => {
    const low = i * step;
    const high = (i + 1) * step;
    return {
      lit: level >= high,
      threshold: threshold !== null && threshold >= low && (threshold < high || (i === METER_SEGMENTS - 1 && threshold <= high)),
      warning: low >= 72,
      height: Math.round(12 + ((30 - 12) * i) / (METER_SEGMENTS - 1)),
    };
  });
}

export const MIC_TEST_REFUSED = "Во время активного звонка проверка микрофона недоступна.";

export function testStatusLabel(test: MicTestState, monitorRunning: boolean): string {
  if (test === "recording") return "Идёт запись";
  if (test === "processing") return "Сохраняем";
  if (test === "ready") return "Запись готова";
  return monitorRunning ? "Активен" : "Ожидает";
}

export function testHint(test: MicTestState, inCall: boolean, profile: ProfileName): string {
  if (test === "recording") return "Говорите как обычно. После остановки можно будет прослушать итоговый голос с текущим профилем.";
  if (test === "processing") return "Собираем обработанную запись, чтобы воспроизвести именно тот сигнал, который уходит в голосовой канал.";
  if (test === "ready") return "Проверка завершена. Можно прослушать голос с текущими настройками или записать ещё раз.";
  if (inCall) return "Во время активного звонка проверка микрофона недоступна, чтобы не мешать живому каналу.";
  if (profile === "studio") return "Показываем живой сырой вход без локальной обработки.";
  return "Нажмите «Проверить», чтобы записать короткую фразу и услышать итоговый голос после текущей обработки.";
}

// Without output selection the speaker menu shows only the default.
export function speakerMenuSelection(env: DeviceEnvironment, speakerId: string): string {
  return outputSelectionSupported(env) ? speakerId : "default";
}

export const SWITCH_TEXT = (on: boolean) => (on ? "Включено" : "Выключено");

export const NOTIFICATION_SWITCHES = [
  { key: "voiceJoinSoundEnabled", label: "Звук входа в голосовой канал" },
  { key: "dmNotificationSoundEnabled", label: "Звук личных уведомлений" },
] as const;
