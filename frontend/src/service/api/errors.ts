// Errors of the API client, the Russian texts users see for the service's
// answers, and the tests the screens use to tell errors apart.
import { ACCOUNT_BLOCKED_TEXT, type ServiceErrorBody } from "../contract";
import { MESSAGE_TEXTS_LOWER } from "./messageTable";
import { trimmedText } from "../../lib/decode";

export class ApiError extends Error {
  readonly status: number;
  readonly code?: string;
  readonly payload?: unknown;
  readonly rawMessage: string;

  constructor(message: string, init: { status: number; code?: string; payload?: unknown; rawMessage: string }) {
    super(message);
    this.name = "ApiError";
    this.status = init.status;
    this.code = init.code;
    this.payload = init.payload;
    this.rawMessage = init.rawMessage;
  }
}

export class RefreshFailedError extends Error {
  readonly status: number;
  readonly bodyText: string;

  constructor(status: number, bodyText: string) {
    super("REFRESH_FAILED");
    this.name = "RefreshFailedError";
    this.status = status;
    this.bodyText = bodyText;
  }
}

export class AccountBlockedError extends Error {
  readonly rawMessage: string;

  constructor(message: string, rawMessage: string) {
    super(message);
    this.name = "AccountBlockedError";
    this.rawMessage = rawMessage;
  }
}

const ANTI_ABUSE_CODE_TEXTS: Record<string, string> = {
  captcha_required: "Нужно пройти дополнительную проверку перед продолжением.",
  captcha_failed: "Проверка капчей не прошла. Попробуйте ещё раз.",
  account_action_restricted: "Это действие пока недоступно для нового аккаунта.",
  too_many_attempts: "Слишком много попыток. Подождите немного и попробуйте снова.",
  temporarily_blocked: "Действие временно недоступно. Попробуйте позже.",
};

const STATUS_TEXTS: Record<number, string> = {
  400: "Отправлены некорректные данные.",
  401: "Нужно войти в аккаунт, чтобы продолжить.",
  403: "Недостаточно прав для этого действия.",
  404: "Ничего не найдено или доступ уже потерян.",
  405: "Это действие сейчас недоступно.",
  409: "Действие нельзя выполнить из-за конфликта данных.",
  413: "Переданы слишком большие данные.",
  416: "Запрошен недоступный диапазон данных.",
  429: "Слишком много попыток. Подождите немного и попробуйте снова.",
  500: "На сервере произошла ошибка. Попробуйте позже.",
  503: "Сервис временно недоступен. Попробуйте позже.",
};

export const GENERIC_FAILURE_TEXT = "Не удалось выполнить действие.";

const singleSpaced = (text: string | undefined | null) => String(text ?? "").replace(/\s+/g, " ").trim();

// The text a user sees for a refused request.
export function userMessageFor(status: number, code?: string | null, rawMessage?: string | null): string {
  const message = singleSpaced(rawMessage);
  const c = singleSpaced(code).toLowerCase();
  if (/[А-яЁё]/.test(message)) return message;
  const fromTable = MESSAGE_TEXTS_LOWER.get(message.toLowerCase());
  if (fromTable) return fromTable;
  if (c && ANTI_ABUSE_CODE_TEXTS[c]) return ANTI_ABUSE_CODE_TEXTS[c];
  if (/^banned:/i.test(message)) return "Доступ ограничен из-за блокировки.";
  if (STATUS_TEXTS[status]) return STATUS_TEXTS[status];
  return message || GENERIC_FAILURE_TEXT;
}

export async function errorFromResponse(response: Response): Promise<ApiError> {
  const status = response.status;
  const contentType = response.headers.get("Content-Type") ?? "";
  if (contentType.includes("application/json")) {
    let json: unknown = null;
    try {
      json = await response.json();
    } catch {
      json = null;
    }
    const error = (json as Partial<ServiceErrorBody> | null)?.error;
    const code = typeof error?.code === "string" ? error.code : undefined;
    const message = typeof error?.message === "string" && error.message ? error.message : undefined;
    const rawMessage = message ?? code ?? `HTTP ${status}`;
    return new ApiError(userMessageFor(status, code, rawMessage), { status, code, payload: json, rawMessage });
  }
  let body = "";
  try {
    body = await response.text();
  } catch {
    body = "";
  }
  const rawMessage = body || `HTTP ${status}`;
  return new ApiError(userMessageFor(status, undefined, rawMessage), { status, rawMessage });
}

export function errorStatus(error: unknown): number | undefined {
  return error instanceof ApiError ? error.status : undefined;
}

export function errorRawMessage(error: unknown): string {
  if (error instanceof ApiError) return String(error.rawMessage || error.message || "").trim();
  if (error instanceof Error) return String(error.message ?? "").trim();
  return String(error ?? "").trim();
}

// The reason a blocked-account answer gives, for the user to read: the
// service's block_reason, else its message; a body that is not JSON stands
// as it is. Empty when a JSON body names neither.
export function blockedReasonFromBody(body: string): string {
  const text = String(body ?? "").trim();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text;
  }
  if (!parsed || typeof parsed !== "object") return typeof parsed === "string" ? parsed.trim() : text;
  const error = (parsed as Partial<ServiceErrorBody>).error;
  return trimmedText(error?.block_reason) || trimmedText(error?.message);
}

// The blocked reason carried by a failure: an ApiError's block_reason or raw
// message, or the body of a refused refresh.
export function blockedReasonOf(error: unknown): string {
  if (error instanceof AccountBlockedError) return blockedReasonFromBody(error.rawMessage);
  if (error instanceof ApiError) {
    const reason = (error.payload as Partial<ServiceErrorBody> | undefined)?.error?.block_reason;
    if (typeof reason === "string" && reason.trim()) return reason.trim();
  }
  return errorRawMessage(error);
}

export function isAccountBlockedText(text: unknown): boolean {
  return String(text ?? "").toLowerCase().includes(ACCOUNT_BLOCKED_TEXT);
}

export function isAccountBlockedError(error: unknown): boolean {
  if (error instanceof AccountBlockedError) return true;
  return error instanceof ApiError && error.status === 403 && isAccountBlockedText(error.rawMessage);
}

export function isAuthError(error: unknown): boolean {
  const status = errorStatus(error);
  if (status === 401) return true;
  const raw = errorRawMessage(error);
  if (status === 403 && !isAccountBlockedError(error)) {
    const lower = raw.toLowerCase();
    if (lower.includes("invalid authorization") || lower.includes("invalid token") || lower.includes("unauthorized")) {
      return true;
    }
  }
  return /\b401\b|UNAUTHORIZED|refresh_failed|invalid token|invalid authorization/i.test(raw);
}

export function isForbiddenOrNotFound(error: unknown): boolean {
  const status = errorStatus(error);
  if (status === 403 || status === 404) return true;
  return /\b403\b|\b404\b|forbidden|not found|membership|not a member/i.test(errorRawMessage(error));
}

export function isNotFoundOrNotAllowed(error: unknown): boolean {
  const status = errorStatus(error);
  if (status === 404 || status === 405) return true;
  const lower = errorRawMessage(error).toLowerCase();
  return ["method not allowed", "http 405", "not found", "http 404"].some((p) => lower.includes(p));
}
