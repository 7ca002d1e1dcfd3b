// The checks of the sign-in and registration forms, apart from the screens.
import { parseCalendarDate } from "../../lib/calendarDate";

export const LOGIN_MAX = 20;
export const NICKNAME_MAX = 20;
export const NAME_MAX = 48;
export const MIN_AGE = 13;

// Verification and reset codes: digits only, at most six.
export function codeDigits(text: string): string {
  return String(text ?? "").replace(/\D+/g, "").slice(0, 6);
}

export function isEmailShaped(text: string): boolean {
  return /^\S+@\S+\.\S+$/.test(String(text ?? "").trim());
}

// Whole years between a birth date (midnight UTC of that day) and now, in
// UTC years as the service counts them; null for an unreadable date.
export function ageOn(birthDate: string, today: Date): number | null {
  const birth = parseCalendarDate(birthDate);
  if (!birth) return null;
  const year = today.getUTCFullYear();
  const month = today.getUTCMonth() + 1;
  const day = today.getUTCDate();
  const beforeBirthday = month < birth.month || (month === birth.month && day < birth.day);
  return year - birth.year - (beforeBirthday ? 1 : 0);
}

export type RegistrationForm = {
  login: string;
  nickname: string;
  firstName: string;
  lastName: string;
  birthDate: string;
  email: string;
  password: string;
  passwordRepeat: string;
  termsAccepted: boolean;
  personalDataAccepted: boolean;
  ageConfirmed: boolean;
  captchaToken: string;
};

// The first failed check of the registration form, in the order the form
// reports them, or null when the form may be sent.
export function registrationProblem(form: RegistrationForm, today: Date): string | null {
  const login = form.login.trim();
  const nickname = form.nickname.trim();
  if (!login) return "Логин обязателен";
  if (login.length < 3) return "Логин должен быть минимум 3 символа";
  if (login.length > LOGIN_MAX) return "Логин должен быть не длиннее 20 символов";
  if (/\s/.test(login)) return "Логин не должен содержать пробелы";
  if (!nickname) return "Никнейм обязателен";
  if (nickname.length < 2) return "Никнейм должен быть минимум 2 символа";
  if (nickname.length > NICKNAME_MAX) return "Никнейм должен быть не длиннее 20 символов";
  if (!form.firstName.trim()) return "Имя обязательно";
  if (!form.lastName.trim()) return "Фамилия обязательна";
  if (form.birthDate) {
    const age = ageOn(form.birthDate, today);
    if (age === null || age < MIN_AGE) return "Дата рождения должна подтверждать возраст не менее 13 лет";
  }
  const email = form.email.trim();
  if (!email) return "E-mail обязателен";
  if (!isEmailShaped(email)) return "Проверь E-mail";
  if (!form.password) return "Пароль обязателен";
  if (form.password.length < 8) return "Пароль минимум 8 символов";
  if (form.password !== form.passwordRepeat) return "Пароли не совпадают";
  if (!form.termsAccepted) return "Для регистрации нужно принять пользовательское соглашение";
  if (!form.personalDataAccepted) return "Для регистрации нужно согласие на обработку персональных данных";
  if (!form.ageConfirmed) return "Подтвердите, что вам исполнилось 13 лет";
  if (!form.captchaToken) return "Подтвердите SmartCaptcha перед регистрацией.";
  return null;
}

// The form field a check's text is about, so the line shows beside it.
const FIELD_OF_TEXT: Record<string, string> = {
  "Логин обязателен": "login",
  "Логин должен быть минимум 3 символа": "login",
  "Логин должен быть не длиннее 20 символов": "login",
  "Логин не должен содержать пробелы": "login",
  "Никнейм обязателен": "nickname",
  "Никнейм должен быть минимум 2 символа": "nickname",
  "Никнейм должен быть не длиннее 20 символов": "nickname",
  "Имя обязательно": "first_name",
  "Фамилия обязательна": "last_name",
  "Дата рождения должна подтверждать возраст не менее 13 лет": "birth_date",
  "E-mail обязателен": "email",
  "Проверь E-mail": "email",
  "Пароль обязателен": "password",
  "Пароль минимум 8 символов": "password",
  "Пароли не совпадают": "password_repeat",
  "Для регистрации нужно принять пользовательское соглашение": "terms_accepted",
  "Для регистрации нужно согласие на обработку персональных данных": "personal_data_accepted",
  "Подтвердите, что вам исполнилось 13 лет": "age_confirmed",
  "Подтвердите SmartCaptcha перед регистрацией.": "captcha",
  "Укажите email или логин.": "email_or_login",
  "Укажите пароль.": "password",
  "Введите код 2FA или один из backup codes.": "two_factor_code",
  "Проверьте код TOTP или один из backup codes.": "two_factor_code",
  "Неверные данные для авторизации": "password",
};

export function fieldOfProblem(text: string): string {
  return FIELD_OF_TEXT[text] ?? "";
}

// Sign-in form checks, before anything is sent.
export function signInProblem(login: string, password: string, twoFactorShown: boolean, code: string): string | null {
  if (!login.trim()) return "Укажите email или логин.";
  if (!password) return "Укажите пароль.";
  if (twoFactorShown && !code.trim()) return "Введите код 2FA или один из backup codes.";
  return null;
}
