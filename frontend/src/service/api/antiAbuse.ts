// The service's anti-abuse answers (captcha demands, restrictions of new
// accounts, rate limits) and the texts shown for them.
import { ANTI_ABUSE_CODES, type ServiceErrorBody } from "../contract";
import { captchaErrorText } from "./captcha";
import { ApiError } from "./errors";

export type AntiAbuseRecord = {
  code: string;
  status: number;
  captchaMode: string;
  retryAfterSeconds: number;
};

function errorObject(error: unknown): ServiceErrorBody["error"] | undefined {
  if (!(error instanceof ApiError)) return undefined;
  const payload = error.payload as Partial<ServiceErrorBody> | undefined;
  return payload && typeof payload === "object" ? payload.error : undefined;
}

export function parseAntiAbuseError(error: unknown): AntiAbuseRecord | null {
  if (!(error instanceof ApiError) || !error.code) return null;
  if (!(ANTI_ABUSE_CODES as readonly string[]).includes(error.code)) return null;
  const details = errorObject(error);
  const retry = Number(details?.retry_after_seconds);
  return {
    code: error.code,
    status: error.status || 0,
    captchaMode: String(details?.captcha_mode ?? "").trim(),
    retryAfterSeconds: Number.isFinite(retry) ? retry : 0,
  };
}

type Choice = { pattern?: string; timed: string; plain: string };

const RESTRICTED: Choice[] = [
  {
    pattern: "server creation becomes available about 1 hour",
    timed: "Создание сервера станет доступно примерно через {retryAfterSeconds} сек.",
    plain: "Создание сервера станет доступно примерно через 1 час после регистрации.",
  },
  {
    pattern: "direct messages become available about 10 minutes",
    timed: "Личные сообщения станут доступны примерно через {retryAfterSeconds} сек.",
    plain: "Личные сообщения становятся доступны примерно через 10 минут после регистрации.",
  },
  {
    pattern: "invite creation becomes available about 1 hour",
    timed: "Создание приглашений станет доступно примерно через {retryAfterSeconds} сек.",
    plain: "Создание приглашений становится доступно позже для новых аккаунтов.",
  },
  {
    timed: "Это действие станет доступно примерно через {retryAfterSeconds} сек.",
    plain: "Это действие пока недоступно для нового аккаунта.",
  },
];

const TOO_MANY: Choice[] = [
  {
    pattern: "new accounts can send one message every 5 seconds",
    timed: "Новым аккаунтам можно отправлять одно сообщение раз в 5 секунд. Повторите через {retryAfterSeconds} сек.",
    plain: "Новым аккаунтам можно отправлять одно сообщение раз в 5 секунд.",
  },
  {
    pattern: "new accounts can send one message every few seconds",
    timed:
      "Новым аккаунтам можно отправлять сообщения лишь раз в несколько секунд. Повторите через {retryAfterSeconds} сек.",
    plain: "Новым аккаунтам можно отправлять сообщения лишь раз в несколько секунд.",
  },
  {
    pattern: "new accounts can send direct messages once every few seconds",
    timed: "Для новых аккаунтов личные сообщения ограничены. Повторите через {retryAfterSeconds} сек.",
    plain: "Для новых аккаунтов личные сообщения ограничены по частоте.",
  },
  {
    pattern: "newer accounts can open direct messages only occasionally",
    timed: "Новые аккаунты не могут часто открывать личные диалоги. Повторите через {retryAfterSeconds} сек.",
    plain: "Новые аккаунты не могут часто открывать личные диалоги.",
  },
  {
    timed: "Слишком много попыток. Попробуйте снова через {retryAfterSeconds} сек.",
    plain: "Слишком много попыток. Подождите немного и попробуйте снова.",
  },
];

const TEMPORARILY_BLOCKED: Choice[] = [
  { timed: "Действие временно заблокировано. Повторите через {retryAfterSeconds} сек.", plain: "Действие временно заблокировано." },
];

function pick(choices: Choice[], raw: string, seconds: number): string {
  const lower = raw.toLowerCase();
  const choice = choices.find((c) => !c.pattern || lower.includes(c.pattern))!;
  return seconds > 0 ? choice.timed.replace("{retryAfterSeconds}", String(seconds)) : choice.plain;
}

export function antiAbuseMessage(error: unknown): string {
  const record = parseAntiAbuseError(error);
  if (!record) {
    const message = error instanceof Error ? error.message : "";
    return captchaErrorText(error) ?? (message || "Не удалось выполнить действие");
  }
  const raw = (error as ApiError).rawMessage || String(errorObject(error)?.message ?? "").trim();
  const n = record.retryAfterSeconds;
  switch (record.code) {
    case "captcha_required":
      return record.captchaMode === "forced_captcha"
        ? "Нужно пройти проверку капчей перед продолжением."
        : "Нужна дополнительная проверка перед продолжением.";
    case "captcha_failed":
      return "Проверка капчей не прошла. Попробуйте ещё раз.";
    case "account_action_restricted":
      return pick(RESTRICTED, raw, n);
    case "too_many_attempts":
      return pick(TOO_MANY, raw, n);
    default:
      return pick(TEMPORARILY_BLOCKED, raw, n);
  }
}
