import { describe, expect, it } from "vitest";
import {
  accountAge,
  accountAgeNotice,
  directMessageLimitText,
  remainingTimeText,
  russianPlural,
  serverCreationLimitText,
} from "./accountAge";

const NOW = Date.parse("2026-12-16T12:00:00Z");
const createdAgo = (ms: number) => ({ created_at: new Date(NOW - ms).toISOString() });
const MIN = 60_000;

describe("Russian plurals and remaining time", () => {
  it.each([
    [1, "one"],
    [21, "one"],
    [11, "many"],
    [2, "few"],
    [24, "few"],
    [12, "many"],
    [14, "many"],
    [5, "many"],
    [111, "many"],
    [102, "few"],
  ])("%i is %s", (n, form) => {
    expect(russianPlural(n)).toBe(form);
  });

  it.each([
    [0, "сейчас"],
    [-5, "сейчас"],
    [1, "1 минуту"],
    [2 * MIN + 1, "3 минуты"],
    [11 * MIN, "11 минут"],
    [60 * MIN, "1 час"],
    [61 * MIN, "2 часа"],
    [21 * 60 * MIN, "21 час"],
  ])("%i ms reads %j", (ms, text) => {
    expect(remainingTimeText(ms)).toBe(text);
  });
});

describe("new-account texts", () => {
  it("an account made 9 minutes ago gets the NEW texts with one minute left", () => {
    const user = createdAgo(9 * MIN);
    expect(accountAge(user, NOW)?.level).toBe("NEW");
    expect(directMessageLimitText(user, NOW)).toBe(
      "Личные сообщения откроются примерно через 1 минуту. Это временное ограничение после регистрации.",
    );
    expect(serverCreationLimitText(user, NOW)).toBe(
      "Создание сервера откроется примерно через 1 минуту. Это временное ограничение для новых аккаунтов.",
    );
    expect(accountAgeNotice(user, NOW)?.title).toBe("Для нового аккаунта действуют временные ограничения");
  });

  it("an account made 2 hours ago gets the ACTIVE texts, not the WARM ones", () => {
    const user = createdAgo(120 * MIN);
    expect(directMessageLimitText(user, NOW)).toBe(
      "Ограничения для личных сообщений почти сняты и продолжат ослабевать автоматически.",
    );
    expect(accountAgeNotice(user, NOW)?.title).toBe("Аккаунт почти полностью разблокирован");
  });

  it("WARM keeps the service's wording as it is", () => {
    expect(directMessageLimitText(createdAgo(30 * MIN), NOW)).toBe(
      "Личные сообщения уже доступны, но для нового аккаунта пока действуют временное ограничение по частоте написания сообщений.",
    );
    expect(serverCreationLimitText(createdAgo(30 * MIN), NOW)).toBe(
      "Создание сервера уже доступно, но стартовые ограничения для нового аккаунта ещё постепенно снимаются.",
    );
  });

  it.each([
    ["trusted", createdAgo(24 * 60 * MIN)],
    ["missing date", {}],
    ["unreadable date", { created_at: "yesterday" }],
  ])("%s shows nothing", (_label, user) => {
    expect(directMessageLimitText(user, NOW)).toBeNull();
    expect(serverCreationLimitText(user, NOW)).toBeNull();
    expect(accountAgeNotice(user, NOW)).toBeNull();
  });
});
