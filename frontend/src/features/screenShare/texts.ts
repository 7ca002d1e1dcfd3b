// Texts of the native share: host errors made readable, the publisher's
// not-ready line, and the picker's fixed texts.
import type { PublisherState } from "./records";

const MEDIA_START_MARKERS = [
  "WINDOWS-AUDIO-PROD-MARKER",
  "DESKTOP-SENDER-MARKER",
  "WINDOWS-ENCODE-PATH-MARKER",
  "WINDOWS-D3D12-POC-MARKER",
];

export function friendlyText(message: string | undefined | null): string {
  const text = String(message ?? "").trim();
  if (!text) return "";
  if (MEDIA_START_MARKERS.some((marker) => text.includes(marker))) {
    return "Нативный screen share завершился с ошибкой на этапе запуска медиа-потока. Остановите демонстрацию и попробуйте снова.";
  }
  if (text.includes("helper stage:")) {
    return "Нативный screen share не смог завершить запуск helper-процесса. Попробуйте снова или перезапустите приложение.";
  }
  if (text.includes("audio track is not ready")) {
    return "Нативный screen share не смог подготовить аудиодорожку. Попробуйте начать демонстрацию ещё раз.";
  }
  if (text.includes("room binding")) {
    return "Нативный screen share не смог привязаться к голосовой комнате. Переподключитесь к голосовому каналу и попробуйте снова.";
  }
  const lines = text.split(/\r?\n/).map((line) => line.trim());
  if (lines.length > 1) {
    return lines.find((line) => line && !line.includes("MARKER")) ?? "Нативный screen share завершился с ошибкой.";
  }
  return text;
}

const yesNo = (flag: boolean) => (flag ? "yes" : "no");
const orDash = (value: string) => value || "-";

export function publisherDiagnostics(p: PublisherState): string {
  return [
    `state=${orDash(p.state)}`,
    `transport=${orDash(p.transportState)}`,
    `adapter=${orDash(p.adapter)}`,
    `runtimeReady=${yesNo(p.runtimeReady)}`,
    `videoReady=${yesNo(p.videoEncodedReady)}`,
    `audioReady=${yesNo(p.audioEncodedReady)}`,
    `video=${p.lastVideoFormat || p.videoFeedFormat || "-"}`,
    `audio=${p.lastAudioFormat || p.audioFeedFormat || "-"}`,
    `frames=${p.observedVideoFrames}/${p.observedAudioFrames}`,
  ].join(", ");
}

export function notReadyText(p: PublisherState): string {
  return (
    friendlyText(p.backendLastError) ||
    friendlyText(p.lastError) ||
    `Нативный desktop publisher ещё не готов. ${publisherDiagnostics(p)}.`
  );
}

export const shareTexts = {
  startFailed: "Не удалось запустить нативный захват",
  stopFailed: "Не удалось остановить нативный захват",
  stopOnLeaveFailed: "Не удалось остановить нативный захват при выходе из звонка",
  sourcesFailed: "Не удалось получить список нативных источников",
  roomBindFailed: "Не удалось привязать контекст комнаты",
  contextBindFailed: "Не удалось привязать контекст нативного publisher",
  contextIncomplete: "native publish context response is incomplete",
  accountBlocked: "account blocked by platform administration",
  serverBlockedStopped: "Сервер заблокирован платформой. Демонстрация экрана остановлена.",
  serverGoneStopped: "Сервер больше недоступен. Демонстрация экрана остановлена.",
  serverBlockedUnavailable: "Сервер заблокирован платформой. Демонстрация экрана недоступна.",
  sourcesUnavailablePrefix: "Нативные desktop-источники сейчас недоступны: ",
  sourcesOnlyHidden: "Нативные desktop-источники сейчас недоступны. Обнови список источников или перезапусти приложение.",
  sourcesNone: "Нативные desktop-источники пока недоступны для этого адаптера.",
  transportLabel: "Нативная демонстрация экрана",
  noServerRoom: "Нативная демонстрация экрана доступна только в голосовых каналах серверов.",
} as const;

export const pickerTexts = {
  starting: "Запускаем нативный захват и подготавливаем публикацию...",
  loading: "Загружаем нативные desktop-источники...",
  withSources: "Выберите источник, который станет основным для нативного захвата.",
  noSources: "Для этой категории пока нет доступных нативных источников.",
  startingList: "Начинаем шаринг экрана. Это может занять некоторое время, особенно при первом запуске.",
  selected: "Выбрано",
  quickPick: "Быстрый выбор",
  active: "Активно",
  pick: "Выбрать",
  audioSwitch: "Передавать звук",
  audioOn: "Системный звук будет добавлен в нативную публикацию.",
  audioOff: "Системный звук недоступен для этого адаптера.",
  beta: "BETA",
  betaNote: "Windows screen share всё ещё проходит боевую обкатку. На сложных сценах возможны редкие просадки качества.",
  withAudio: "Со звуком",
  withoutAudio: "Без звука",
  sourcePrefix: "Источник: ",
  noSourceChosen: "Выбери источник для нативной демонстрации.",
  cancel: "Отмена",
  start: "Начать демонстрацию",
  startBusy: "Запуск...",
  settings: "Профиль",
} as const;

// The footer's BETA note belongs to the Windows capture adapter.
export function showsBetaNote(adapter: string): boolean {
  return adapter.toLowerCase().includes("windows");
}
