// Texts the signed-out pages show for a failed request.
import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { ApiError } from "../../service/api/errors";

// The user's text of a failure, or the fallback when it has none.
export function failureText(error: unknown, fallback: string): string {
  if (parseAntiAbuseError(error)) return antiAbuseMessage(error);
  const message = error instanceof Error ? String(error.message ?? "").trim() : "";
  return message || fallback;
}

// After an invisible captcha run: the service's texts stand, the captcha
// loader's own failure codes do not reach the user.
export function captchaRetryText(error: unknown): string {
  if (parseAntiAbuseError(error)) return antiAbuseMessage(error);
  if (error instanceof ApiError && error.message) return error.message;
  return "Не удалось пройти проверку SmartCaptcha.";
}
