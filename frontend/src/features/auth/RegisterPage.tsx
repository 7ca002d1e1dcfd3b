// The registration page ("/register"). Inside the desktop program accounts
// are created in the service's web application in the system browser; in a
// browser the page shows the full form, then the e-mail check and the final
// notice.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";

import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { errorRawMessage } from "../../service/api/errors";
import { SmartCaptchaWidget } from "../../ui/SmartCaptchaWidget";
import { BirthDateField } from "../../ui/forms/CalendarDateField";
import { LabelledField } from "../../ui/forms/LabelledField";
import { PasswordInput } from "../../ui/forms/PasswordInput";
import { LegalDocumentRefs, legalDocumentUrl } from "../../ui/legal/legalDocuments";
import { LegalFooter } from "../../ui/legal/LegalFooter";
import type { RegisterAnswer, VerificationAnswer } from "../../service/contract";
import { useAuth } from "./AuthProvider";
import { confirmEmailVerification, requestEmailVerification } from "./api";
import { deviceKind, openOutside, publicOrigin } from "./deviceKind";
import { failureText } from "./failureText";
import {
  LOGIN_MAX,
  NAME_MAX,
  NICKNAME_MAX,
  codeDigits,
  fieldOfProblem,
  registrationProblem,
  type RegistrationForm,
} from "./signInRules";
import { useAuthPageTheme } from "./useAuthPageTheme";
import "./auth.css";

export function RegisterPage() {
  useAuthPageTheme();
  return deviceKind() === "desktop" ? <ExternalRegistration /> : <RegistrationForm />;
}

function ExternalRegistration() {
  const navigate = useNavigate();
  const [tried, setTried] = useState(false);
  const openedOnce = useRef(false);

  const open = () => {
    setTried(true);
    void openOutside(`${publicOrigin()}/register`).catch(() => {});
  };

  useEffect(() => {
    if (openedOnce.current) return;
    openedOnce.current = true;
    open();
  }, []);

  return (
    <main className="vl-auth-page" data-screen="register" data-mode="desktop">
      <section className="vl-auth-card">
        <p className="vl-auth-eyebrow">Velmora</p>
        <h1 className="vl-auth-title">Создание аккаунта перенесено во внешний браузер</h1>
        <p className="vl-auth-text">
          {tried
            ? "Мы уже попытались открыть страницу регистрации в вашем браузере."
            : "Нажмите кнопку ниже, чтобы открыть страницу регистрации в браузере."}
        </p>
        <div className="vl-auth-actions">
          <button type="button" className="vl-button-primary" name="open-registration" onClick={open}>
            Открыть регистрацию
          </button>
          <button type="button" name="back-to-login" onClick={() => navigate("/login", { replace: true })}>
            Вернуться ко входу
          </button>
        </div>
      </section>
      <LegalFooter />
    </main>
  );
}

const EMPTY_FORM: RegistrationForm = {
  login: "",
  nickname: "",
  firstName: "",
  lastName: "",
  birthDate: "",
  email: "",
  password: "",
  passwordRepeat: "",
  termsAccepted: false,
  personalDataAccepted: false,
  ageConfirmed: false,
  captchaToken: "",
};

type ErrorLine = { text: string; details: string };

function RegistrationForm() {
  const { register } = useAuth();
  const navigate = useNavigate();
  const [form, setForm] = useState<RegistrationForm>(EMPTY_FORM);
  const [captchaError, setCaptchaError] = useState("");
  const [error, setError] = useState<ErrorLine | null>(null);
  const [info, setInfo] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [verification, setVerification] = useState<VerificationAnswer | null>(null);
  const [verifiedEmail, setVerifiedEmail] = useState("");
  const [code, setCode] = useState("");
  const [verified, setVerified] = useState(false);
  const [verifyOpen, setVerifyOpen] = useState(false);
  const [finalOpen, setFinalOpen] = useState(false);
  const [confirmBusy, setConfirmBusy] = useState(false);
  const [resendBusy, setResendBusy] = useState(false);
  // The captcha widget is remounted for a fresh token after one was used.
  const [captchaRound, setCaptchaRound] = useState(0);
  const running = useRef(false);

  const set = <K extends keyof RegistrationForm>(key: K, value: RegistrationForm[K]) =>
    setForm((f) => ({ ...f, [key]: value }));

  const showError = (text: string, details = "") => setError({ text, details });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current || verification || verified) return;
    setError(null);
    setInfo("");
    const problem = registrationProblem(form, new Date());
    if (problem) {
      showError(problem);
      return;
    }
    const email = form.email.trim();
    const record: Record<string, unknown> = {
      login: form.login.trim(),
      nickname: form.nickname.trim(),
      first_name: form.firstName.trim(),
      last_name: form.lastName.trim(),
      email,
      password: form.password,
      password_repeat: form.passwordRepeat,
      terms_accepted: form.termsAccepted,
      terms_document_version: LegalDocumentRefs.TERMS.version,
      terms_document_url: LegalDocumentRefs.TERMS.url,
      personal_data_accepted: form.personalDataAccepted,
      personal_data_document_version: LegalDocumentRefs.PERSONAL_DATA.version,
      personal_data_document_url: LegalDocumentRefs.PERSONAL_DATA.url,
      age_confirmed: form.ageConfirmed,
      age_confirmation_version: LegalDocumentRefs.AGE_CONFIRMATION.version,
      age_confirmation_url: LegalDocumentRefs.AGE_CONFIRMATION.url,
      device_kind: deviceKind(),
      captcha_token: form.captchaToken,
      captcha_mode: "forced",
    };
    if (form.birthDate) record.birth_date = form.birthDate;
    running.current = true;
    setSubmitting(true);
    try {
      const answer = ((await register(record)) ?? {}) as RegisterAnswer;
      const check = answer.email_verification ?? { email };
      setForm(EMPTY_FORM);
      setVerification(check);
      setVerifiedEmail(String(check.email ?? "").trim() || email);
      setVerifyOpen(true);
      setCaptchaRound((n) => n + 1);
      setInfo("Аккаунт создан. Подтвердите почту, чтобы завершить регистрацию.");
    } catch (err) {
      const abuse = parseAntiAbuseError(err);
      if (abuse?.code === "captcha_failed") {
        set("captchaToken", "");
        setCaptchaRound((n) => n + 1);
      }
      const text = abuse ? antiAbuseMessage(err) : failureText(err, "Не удалось зарегистрироваться");
      const raw = errorRawMessage(err);
      showError(text, raw && raw !== text ? `Детали платформы: ${raw}` : "");
    } finally {
      running.current = false;
      setSubmitting(false);
    }
  };

  const confirm = async () => {
    setError(null);
    setInfo("");
    setConfirmBusy(true);
    try {
      await confirmEmailVerification(verifiedEmail, code);
      setVerifyOpen(false);
      setVerification(null);
      setCode("");
      setVerified(true);
      setFinalOpen(true);
    } catch (err) {
      showError(failureText(err, "Не удалось подтвердить почту"));
    } finally {
      setConfirmBusy(false);
    }
  };

  const resend = async () => {
    setError(null);
    setInfo("");
    setResendBusy(true);
    try {
      setVerification((await requestEmailVerification(verifiedEmail)) ?? { email: verifiedEmail });
      setInfo("Новый код подтверждения подготовлен.");
    } catch (err) {
      showError(failureText(err, "Не удалось отправить код повторно"));
    } finally {
      setResendBusy(false);
    }
  };

  const toLogin = () => navigate("/login", { replace: true });
  const verifying = confirmBusy || resendBusy;
  // A check's line shows beside its field; the others below the form.
  const errorField = error ? fieldOfProblem(error.text) : "";
  const errorAt = (name: string) =>
    error && errorField === name ? (
      <p className="vl-auth-error" role="alert" data-line="error" data-field={name}>
        {error.text}
      </p>
    ) : null;
  const lines = (
    <>
      {error && !errorField ? (
        <div className="vl-auth-error" role="alert" data-line="error">
          <p>{error.text}</p>
          {error.details ? <p className="vl-auth-error-details">{error.details}</p> : null}
        </div>
      ) : null}
      {info ? (
        <p className="vl-auth-info" role="status" data-line="info">
          {info}
        </p>
      ) : null}
    </>
  );

  return (
    <main className="vl-auth-page" data-screen="register" data-mode="web">
      <section className="vl-auth-card vl-auth-card-wide">
        <p className="vl-auth-eyebrow">Velmora</p>
        <h1 className="vl-auth-title">Регистрация</h1>
        <form className="vl-auth-form" onSubmit={submit} noValidate>
          <div className="vl-auth-row">
            <LabelledField label="Логин" error={errorAt("login")}>
              <input
                className="vl-input"
                name="login"
                autoComplete="username"
                autoFocus
                maxLength={LOGIN_MAX}
                value={form.login}
                onChange={(e) => set("login", e.target.value)}
              />
            </LabelledField>
            <LabelledField label="Никнейм" error={errorAt("nickname")}>
              <input
                className="vl-input"
                name="nickname"
                maxLength={NICKNAME_MAX}
                value={form.nickname}
                onChange={(e) => set("nickname", e.target.value)}
              />
            </LabelledField>
          </div>
          <div className="vl-auth-row">
            <LabelledField label="Имя" error={errorAt("first_name")}>
              <input
                className="vl-input"
                name="first_name"
                autoComplete="given-name"
                maxLength={NAME_MAX}
                value={form.firstName}
                onChange={(e) => set("firstName", e.target.value)}
              />
            </LabelledField>
            <LabelledField label="Фамилия" error={errorAt("last_name")}>
              <input
                className="vl-input"
                name="last_name"
                autoComplete="family-name"
                maxLength={NAME_MAX}
                value={form.lastName}
                onChange={(e) => set("lastName", e.target.value)}
              />
            </LabelledField>
          </div>
          <LabelledField label="Дата рождения" error={errorAt("birth_date")} block>
            <BirthDateField value={form.birthDate} onChange={(value) => set("birthDate", value)} />
          </LabelledField>
          <LabelledField label="E-mail" error={errorAt("email")}>
            <input
              className="vl-input"
              name="email"
              type="email"
              autoComplete="email"
              value={form.email}
              onChange={(e) => set("email", e.target.value)}
            />
          </LabelledField>
          <div className="vl-auth-row">
            <LabelledField label="Пароль" error={errorAt("password")}>
              <PasswordInput
                name="password"
                autoComplete="new-password"
                value={form.password}
                onChange={(e) => set("password", e.target.value)}
              />
            </LabelledField>
            <LabelledField label="Повтор пароля" error={errorAt("password_repeat")}>
              <PasswordInput
                name="password_repeat"
                autoComplete="new-password"
                value={form.passwordRepeat}
                onChange={(e) => set("passwordRepeat", e.target.value)}
              />
            </LabelledField>
          </div>
          <label className="vl-auth-consent">
            <input
              type="checkbox"
              name="terms_accepted"
              checked={form.termsAccepted}
              onChange={(e) => set("termsAccepted", e.target.checked)}
            />
            <span>
              Принимаю{" "}
              <a href={legalDocumentUrl("terms")} target="_blank" rel="noopener noreferrer">
                пользовательское соглашение
              </a>{" "}
              и{" "}
              <a href={legalDocumentUrl("rules")} target="_blank" rel="noopener noreferrer">
                правила сообщества
              </a>
            </span>
          </label>
          {errorAt("terms_accepted")}
          <label className="vl-auth-consent">
            <input
              type="checkbox"
              name="personal_data_accepted"
              checked={form.personalDataAccepted}
              onChange={(e) => set("personalDataAccepted", e.target.checked)}
            />
            <span>
              Даю согласие на{" "}
              <a href={legalDocumentUrl("privacy")} target="_blank" rel="noopener noreferrer">
                обработку персональных данных
              </a>
            </span>
          </label>
          {errorAt("personal_data_accepted")}
          <label className="vl-auth-consent">
            <input
              type="checkbox"
              name="age_confirmed"
              checked={form.ageConfirmed}
              onChange={(e) => set("ageConfirmed", e.target.checked)}
            />
            <span>Мне исполнилось 13 лет</span>
          </label>
          {errorAt("age_confirmed")}
          <div className="vl-auth-captcha">
            <SmartCaptchaWidget
              key={captchaRound}
              active={!verification && !verified}
              onToken={(token) => {
                set("captchaToken", token);
                setCaptchaError("");
              }}
              onError={(text) => {
                set("captchaToken", "");
                setCaptchaError(text);
              }}
            />
            {captchaError ? <p className="vl-auth-error">{captchaError}</p> : null}
            {errorAt("captcha")}
          </div>
          {!verifyOpen && !finalOpen ? lines : null}
          <button type="submit" className="vl-button-primary" name="submit" disabled={submitting || !!verification || verified}>
            {submitting ? "Создаём..." : "Создать аккаунт"}
          </button>
          <div className="vl-auth-links">
            <button type="button" className="vl-link-button" name="to-login" onClick={toLogin}>
              Уже есть аккаунт? Войти
            </button>
          </div>
        </form>

        {verification && !verified ? (
          <section className="vl-auth-verify" data-step="last-step">
            <h2 className="vl-auth-subtitle">Остался последний шаг</h2>
            <p>Мы отправили код на {verifiedEmail}. Откройте окно подтверждения и завершите регистрацию.</p>
            {verification.dev_code ? <p className="vl-auth-dev-code">Dev-код: {verification.dev_code}</p> : null}
            <div className="vl-auth-actions">
              <button type="button" className="vl-button-primary" name="open-verification" onClick={() => setVerifyOpen(true)}>
                Открыть подтверждение
              </button>
              <button type="button" name="to-login-now" onClick={toLogin}>
                Перейти к входу
              </button>
            </div>
          </section>
        ) : null}
      </section>

      {verifyOpen && verification ? (
        <div className="vl-dialog-backdrop">
          <section className="vl-dialog" role="dialog" aria-modal="true" data-dialog="email-verification">
            <h2 className="vl-auth-subtitle">Подтвердите почту</h2>
            <p className="vl-dialog-text">
              Мы отправили код на {verifiedEmail}. После подтверждения можно будет перейти к авторизации.
            </p>
            {verification.dev_code ? <p className="vl-auth-dev-code">Dev-код: {verification.dev_code}</p> : null}
            <input
              className="vl-input"
              name="verification_code"
              inputMode="numeric"
              autoComplete="one-time-code"
              autoFocus
              value={code}
              onChange={(e) => setCode(codeDigits(e.target.value))}
            />
            {lines}
            <div className="vl-auth-actions">
              <button type="button" className="vl-button-primary" name="confirm-email" disabled={verifying} onClick={confirm}>
                {verifying ? "Проверяем..." : "Подтвердить"}
              </button>
              <button type="button" name="resend-code" disabled={resendBusy} onClick={resend}>
                {resendBusy ? "Готовим код..." : "Выслать код повторно"}
              </button>
              <button type="button" name="later" onClick={() => setVerifyOpen(false)}>
                Позже
              </button>
            </div>
          </section>
        </div>
      ) : null}

      {finalOpen ? (
        <div className="vl-dialog-backdrop">
          <section className="vl-dialog" role="dialog" aria-modal="true" data-dialog="registration-done">
            <h2 className="vl-auth-subtitle">Регистрация завершена</h2>
            <p className="vl-dialog-text">Спасибо за регистрацию в Velmora. Почта подтверждена, можно переходить ко входу.</p>
            <p>Добро пожаловать, {verifiedEmail}!</p>
            <p className="vl-auth-hint">
              Период охлаждения 24 часа: в это время некоторые действия нового аккаунта могут быть ограничены.
            </p>
            <div className="vl-auth-actions">
              <button type="button" className="vl-button-primary" name="finish-to-login" onClick={toLogin}>
                Перейти ко входу
              </button>
              <button type="button" name="finish-later" onClick={toLogin}>
                Войти позже
              </button>
            </div>
          </section>
        </div>
      ) : null}
      <LegalFooter />
    </main>
  );
}
