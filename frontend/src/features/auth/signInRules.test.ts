import { describe, expect, it } from "vitest";

import { ageOn, codeDigits, registrationProblem, type RegistrationForm } from "./signInRules";

const valid: RegistrationForm = {
  login: "alice",
  nickname: "Alice",
  firstName: "Алиса",
  lastName: "Смирнова",
  birthDate: "",
  email: "alice@example.test",
  password: "password123",
  passwordRepeat: "password123",
  termsAccepted: true,
  personalDataAccepted: true,
  ageConfirmed: true,
  captchaToken: "token",
};

const today = new Date(Date.UTC(2026, 11, 15, 0, 30));

describe("registration checks", () => {
  it.each<[Partial<RegistrationForm>, string | null]>([
    [{}, null],
    [{ login: "   " }, "Логин обязателен"],
    [{ login: " ab " }, "Логин должен быть минимум 3 символа"],
    [{ login: "a".repeat(21) }, "Логин должен быть не длиннее 20 символов"],
    [{ login: "al ice" }, "Логин не должен содержать пробелы"],
    [{ nickname: " " }, "Никнейм обязателен"],
    [{ nickname: "A" }, "Никнейм должен быть минимум 2 символа"],
    [{ nickname: "N".repeat(21) }, "Никнейм должен быть не длиннее 20 символов"],
    [{ firstName: " " }, "Имя обязательно"],
    [{ lastName: "" }, "Фамилия обязательна"],
    [{ birthDate: "2020-01-01" }, "Дата рождения должна подтверждать возраст не менее 13 лет"],
    [{ birthDate: "2010-02-30" }, "Дата рождения должна подтверждать возраст не менее 13 лет"],
    [{ email: " " }, "E-mail обязателен"],
    [{ email: "alice@example" }, "Проверь E-mail"],
    [{ email: "al ice@example.test" }, "Проверь E-mail"],
    [{ password: "" }, "Пароль обязателен"],
    [{ password: "short", passwordRepeat: "short" }, "Пароль минимум 8 символов"],
    [{ passwordRepeat: "password124" }, "Пароли не совпадают"],
    [{ termsAccepted: false }, "Для регистрации нужно принять пользовательское соглашение"],
    [{ personalDataAccepted: false }, "Для регистрации нужно согласие на обработку персональных данных"],
    [{ ageConfirmed: false }, "Подтвердите, что вам исполнилось 13 лет"],
    [{ captchaToken: "" }, "Подтвердите SmartCaptcha перед регистрацией."],
  ])("%j gives %s", (change, expected) => {
    expect(registrationProblem({ ...valid, ...change }, today)).toBe(expected);
  });

  it("reports the first failed check in the form's order", () => {
    expect(registrationProblem({ ...valid, login: "", email: "", captchaToken: "" }, today)).toBe("Логин обязателен");
    expect(registrationProblem({ ...valid, password: "short", termsAccepted: false }, today)).toBe(
      "Пароль минимум 8 символов",
    );
  });

  it("counts the password as typed but login and nickname trimmed", () => {
    expect(registrationProblem({ ...valid, login: "  abc  ", nickname: " ab " }, today)).toBeNull();
    expect(registrationProblem({ ...valid, password: " 1234567", passwordRepeat: " 1234567" }, today)).toBeNull();
  });
});

describe("age on a calendar date", () => {
  it.each([
    ["2013-12-15", 13],
    ["2013-12-16", 12],
    ["2012-12-16", 13],
    ["1990-01-01", 36],
    ["2013-13-01", null],
    ["15.12.2013", null],
  ])("born %s is %s", (birth, age) => {
    expect(ageOn(birth, today)).toBe(age);
  });

  it.each([
    // Just after midnight in Tokyo it is still the day before in UTC.
    ["Asia/Tokyo", new Date(Date.UTC(2026, 11, 14, 15, 30)), 12],
    // In the evening in New York the next UTC day has begun.
    ["America/New_York", new Date(Date.UTC(2026, 11, 15, 1, 0)), 13],
  ])("counts UTC days whatever the time zone (%s)", (zone, now, age) => {
    const saved = process.env.TZ;
    process.env.TZ = zone;
    try {
      expect(ageOn("2013-12-15", now)).toBe(age);
      expect(registrationProblem({ ...valid, birthDate: "2013-12-15" }, now) === null).toBe(age >= 13);
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });

  it("a 29 February birthday comes on 1 March in other years", () => {
    expect(ageOn("2012-02-29", new Date(Date.UTC(2025, 1, 28, 23, 59)))).toBe(12);
    expect(ageOn("2012-02-29", new Date(Date.UTC(2025, 2, 1)))).toBe(13);
  });
});

it.each([
  [" 12 34-56 ", "123456"],
  ["1a2b3c4d5e6f7", "123456"],
  ["abc", ""],
])("code %j keeps %j", (typed, kept) => {
  expect(codeDigits(typed)).toBe(kept);
});
