// The texts of failed channel and category dialogs. A status is matched as
// the error's status or as a whole number in the service's own message;
// words match that message or the service's error code, in any case. The
// text shown otherwise is the error's message as the user reads it.
import { ApiError, errorRawMessage, errorStatus } from "../../service/api/errors";

type Rule = { status: number; words: string[]; text: string | ((message: string) => string) };

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : "";
}

function matches(error: unknown, rule: Rule): boolean {
  const raw = errorRawMessage(error);
  if (errorStatus(error) === rule.status || new RegExp(`\\b${rule.status}\\b`).test(raw)) return true;
  const code = error instanceof ApiError ? (error.code ?? "") : "";
  const said = `${raw}\n${code}`.toLowerCase();
  return rule.words.some((w) => said.includes(w));
}

function pick(error: unknown, rules: Rule[], fallback: string): string {
  const message = messageOf(error);
  for (const rule of rules) {
    if (matches(error, rule)) return typeof rule.text === "function" ? rule.text(message) : rule.text;
  }
  return message || fallback;
}

const UNAUTHORIZED: Rule = { status: 401, words: ["unauthorized"], text: "Вы не авторизованы. Перезайдите в аккаунт" };
const badRequest: Rule = { status: 400, words: ["bad request", "overlap"], text: (m) => m || "Некорректные данные" };

export const channelErrors = {
  create: (e: unknown) =>
    pick(e, [{ status: 403, words: ["forbidden"], text: "Недостаточно прав для создания канала" }, UNAUTHORIZED], "Не удалось создать канал"),
  edit: (e: unknown) =>
    pick(
      e,
      [
        UNAUTHORIZED,
        { status: 403, words: ["forbidden"], text: "Недостаточно прав для изменения канала" },
        { status: 404, words: ["not found", "channel not found"], text: "Канал не найден" },
        badRequest,
      ],
      "Не удалось сохранить изменения",
    ),
  remove: (e: unknown) =>
    pick(
      e,
      [
        UNAUTHORIZED,
        { status: 403, words: [], text: "Недостаточно прав для удаления канала" },
        { status: 404, words: [], text: "Канал не найден" },
      ],
      "Не удалось удалить канал",
    ),
};

export const categoryErrors = {
  create: (e: unknown) =>
    pick(
      e,
      [
        UNAUTHORIZED,
        { status: 403, words: ["forbidden"], text: "Недостаточно прав для создания категории" },
        { status: 404, words: [], text: "Сервер не найден" },
      ],
      "Не удалось создать категорию",
    ),
  rename: (e: unknown) =>
    pick(
      e,
      [
        UNAUTHORIZED,
        { status: 403, words: ["forbidden"], text: "Недостаточно прав для изменения категории" },
        { status: 404, words: [], text: "Категория не найдена" },
        badRequest,
      ],
      "Не удалось сохранить изменения",
    ),
  remove: (e: unknown) =>
    pick(
      e,
      [
        UNAUTHORIZED,
        { status: 403, words: ["forbidden"], text: "Недостаточно прав для удаления категории" },
        { status: 404, words: [], text: "Категория не найдена" },
      ],
      "Не удалось удалить категорию",
    ),
};
