// The sign-in page ("/login"): login and password, the two-factor step, the
// e-mail verification step, the captcha steps and the password-reset dialog.
import { useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";

import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { runInvisibleCaptcha } from "../../service/api/captcha";
import { errorRawMessage, isAuthError } from "../../service/api/errors";
import { SmartCaptchaWidget } from "../../ui/SmartCaptchaWidget";
import { PasswordInput } from "../../ui/forms/PasswordInput";
import { LegalFooter } from "../../ui/legal/LegalFooter";
import type { VerificationAnswer } from "../../service/contract";
import { useAuth, type LoginCredentials, type LoginResult } from "./AuthProvider";
import {
  confirmEmailVerification,
  confirmPasswordReset,
  requestEmailVerification,
  requestPasswordReset,
} from "./api";
import { deviceKind, openOutside, publicOrigin } from "./deviceKind";
import { captchaRetryText, failureText } from "./failureText";
import { codeDigits, fieldOfProblem, signInProblem } from "./signInRules";
import { useAuthPageTheme } from "./useAuthPageTheme";
import "./auth.css";

const WRONG_CREDENTIALS = "Неверные данные для авторизации";
const CREDENTIAL_WORDS = /invalid|credentials|unauthorized|forbidden/i;

export function LoginPage() {
  useAuthPageTheme();
  const { login } = useAuth();
  const navigate = useNavigate();

  const [loginText, setLoginText] = useState("");
  const [password, setPassword] = useState("");
  const [twoFactorCode, setTwoFactorCode] = useState("");
  const [twoFactorShown, setTwoFactorShown] = useState(false);
  const [pendingEmail, setPendingEmail] = useState("");
  const [verification, setVerification] = useState<VerificationAnswer | null>(null);
  const [verificationCode, setVerificationCode] = useState("");
  const [error, setError] = useState("");
  const [info, setInfo] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [captchaToken, setCaptchaToken] = useState("");
  const [forcedCaptchaShown, setForcedCaptchaShown] = useState(false);
  const [confirmBusy, setConfirmBusy] = useState(false);
  const [resendBusy, setResendBusy] = useState(false);

  const [resetOpen, setResetOpen] = useState(false);
  const [resetEmail, setResetEmail] = useState("");
  const [resetCode, setResetCode] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [newPasswordRepeat, setNewPasswordRepeat] = useState("");
  const [resetAnswer, setResetAnswer] = useState<VerificationAnswer | null>(null);
  const [resetCaptchaToken, setResetCaptchaToken] = useState("");
  const [resetCaptchaShown, setResetCaptchaShown] = useState(false);
  const [resetRequestBusy, setResetRequestBusy] = useState(false);
  const [resetConfirmBusy, setResetConfirmBusy] = useState(false);

  const running = useRef(false);
  const passwordRef = useRef<HTMLInputElement>(null);

  const clearLines = () => {
    setError("");
    setInfo("");
  };

  // A sign-in answer; the one after an invisible-captcha repeat only shows
  // the step it asks for.
  const takeAnswer = (answer: LoginResult, typedLogin: string, repeated: boolean) => {
    if (answer.requiresTwoFactor) {
      setTwoFactorShown(true);
      if (!repeated) setPendingEmail("");
      return;
    }
    if (answer.requiresEmailVerification) {
      setPendingEmail(answer.verificationEmail || typedLogin);
      if (!repeated) {
        setVerification(null);
        setTwoFactorShown(false);
      }
      setInfo("Сначала подтвердите почту, затем вход станет доступен.");
      return;
    }
    setCaptchaToken("");
    setForcedCaptchaShown(false);
    navigate("/hub", { replace: true });
  };

  const takeFailure = async (err: unknown, credentials: LoginCredentials, typedLogin: string) => {
    const abuse = parseAntiAbuseError(err);
    if (abuse) {
      if (abuse.code === "captcha_required" && abuse.captchaMode === "forced_captcha") {
        setForcedCaptchaShown(true);
        setError(antiAbuseMessage(err));
        return;
      }
      if (abuse.code === "captcha_required") {
        try {
          const token = await runInvisibleCaptcha("invisible");
          const answer = await login({ ...credentials, captcha_token: token, captcha_mode: "invisible" });
          takeAnswer(answer, typedLogin, true);
        } catch (again) {
          setError(captchaRetryText(again));
        }
        return;
      }
      if (abuse.code === "captcha_failed") setCaptchaToken("");
      setError(antiAbuseMessage(err));
      return;
    }
    const raw = errorRawMessage(err);
    if (/two factor code/i.test(raw)) {
      setTwoFactorShown(true);
      setError("Проверьте код TOTP или один из backup codes.");
      return;
    }
    if (isAuthError(err) || CREDENTIAL_WORDS.test(raw)) {
      setPassword("");
      setTimeout(() => {
        passwordRef.current?.focus();
        passwordRef.current?.select();
      }, 0);
      setError(WRONG_CREDENTIALS);
      return;
    }
    setError(failureText(err, "Не удалось войти"));
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current) return;
    clearLines();
    const problem = signInProblem(loginText, password, twoFactorShown, twoFactorCode);
    if (problem) {
      setError(problem);
      return;
    }
    const typedLogin = loginText.trim();
    const credentials: LoginCredentials = { email_or_login: typedLogin, password };
    if (twoFactorShown) credentials.two_factor_code = twoFactorCode.trim();
    if (captchaToken) credentials.captcha_token = captchaToken;
    if (forcedCaptchaShown) credentials.captcha_mode = "forced";
    running.current = true;
    setSubmitting(true);
    try {
      takeAnswer(await login(credentials), typedLogin, false);
    } catch (err) {
      await takeFailure(err, credentials, typedLogin);
    } finally {
      running.current = false;
      setSubmitting(false);
    }
  };

  const confirmEmail = async () => {
    clearLines();
    setConfirmBusy(true);
    try {
      await confirmEmailVerification(pendingEmail, verificationCode);
      setInfo("Почта подтверждена. Теперь можно войти.");
      setPendingEmail("");
      setVerification(null);
      setVerificationCode("");
    } catch (err) {
      setError(failureText(err, "Не удалось подтвердить почту"));
    } finally {
      setConfirmBusy(false);
    }
  };

  const resendCode = async () => {
    clearLines();
    setResendBusy(true);
    try {
      setVerification((await requestEmailVerification(pendingEmail)) ?? {});
      setInfo("Новый код подтверждения подготовлен.");
    } catch (err) {
      setError(failureText(err, "Не удалось отправить код повторно"));
    } finally {
      setResendBusy(false);
    }
  };

  const createAccount = () => {
    if (deviceKind() === "web") {
      navigate("/register");
      return;
    }
    void openOutside(`${publicOrigin()}/register`).catch(() => {});
    setInfo("Регистрация откроется во внешнем браузере.");
  };

  const openReset = () => {
    if (!resetOpen && !resetEmail && loginText.includes("@")) setResetEmail(loginText);
    clearLines();
    setResetOpen(true);
  };

  const resetRequestSucceeded = (answer: VerificationAnswer | undefined) => {
    setResetAnswer(answer ?? {});
    setResetCaptchaToken("");
    setResetCaptchaShown(false);
    setInfo("Код восстановления подготовлен.");
  };

  const requestReset = async () => {
    if (resetRequestBusy) return;
    clearLines();
    setResetRequestBusy(true);
    try {
      resetRequestSucceeded(
        await requestPasswordReset(resetEmail, {
          captchaToken: resetCaptchaToken || undefined,
          captchaMode: resetCaptchaShown ? "forced" : undefined,
        }),
      );
    } catch (err) {
      const abuse = parseAntiAbuseError(err);
      if (abuse?.code === "captcha_required" && abuse.captchaMode === "forced_captcha") {
        setResetCaptchaShown(true);
        setError(antiAbuseMessage(err));
      } else if (abuse?.code === "captcha_required") {
        try {
          const token = await runInvisibleCaptcha("invisible");
          resetRequestSucceeded(await requestPasswordReset(resetEmail, { captchaToken: token, captchaMode: "invisible" }));
        } catch (again) {
          setError(captchaRetryText(again));
        }
      } else if (abuse) {
        if (abuse.code === "captcha_failed") setResetCaptchaToken("");
        setError(antiAbuseMessage(err));
      } else {
        setError(failureText(err, "Не удалось запросить восстановление"));
      }
    } finally {
      setResetRequestBusy(false);
    }
  };

  const confirmReset = async () => {
    if (resetConfirmBusy) return;
    clearLines();
    setResetConfirmBusy(true);
    try {
      await confirmPasswordReset(resetEmail, resetCode, newPassword, newPasswordRepeat);
      setResetCode("");
      setNewPassword("");
      setNewPasswordRepeat("");
      setResetAnswer(null);
      setResetOpen(false);
      setInfo("Пароль обновлён. Теперь можно войти с новым паролем.");
    } catch (err) {
      setError(failureText(err, "Не удалось сменить пароль"));
    } finally {
      setResetConfirmBusy(false);
    }
  };

  const verifying = confirmBusy || resendBusy;
  // A line about one field shows beside it; the others below the form.
  const errorField = fieldOfProblem(error);
  const errorAt = (name: string) =>
    error && errorField === name ? (
      <p className="vl-auth-error" role="alert" data-line="error" data-field={name}>
        {error}
      </p>
    ) : null;
  const lines = (
    <>
      {error && !errorField ? (
        <p className="vl-auth-error" role="alert" data-line="error">
          {error}
        </p>
      ) : null}
      {info ? (
        <p className="vl-auth-info" role="status" data-line="info">
          {info}
        </p>
      ) : null}
    </>
  );

  return (
    <main className="vl-auth-page" data-screen="login">
      <section className="vl-auth-card">
        <p className="vl-auth-eyebrow">Velmora</p>
        <h1 className="vl-auth-title">Вход в аккаунт</h1>
        <form className="vl-auth-form" onSubmit={submit} noValidate>
          <label className="vl-auth-field">
            <span>Email или логин</span>
            <input
              className="vl-input"
              name="email_or_login"
              autoComplete="username"
              autoFocus
              value={loginText}
              onChange={(e) => setLoginText(e.target.value)}
            />
            {errorAt("email_or_login")}
          </label>
          <label className="vl-auth-field">
            <span>Пароль</span>
            <PasswordInput
              ref={passwordRef}
              name="password"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
            {errorAt("password")}
          </label>
          {twoFactorShown ? (
            <label className="vl-auth-field">
              <span>Код 2FA</span>
              <input
                className="vl-input"
                name="two_factor_code"
                autoComplete="one-time-code"
                autoFocus
                placeholder="123456 или ABCD-EFGH"
                value={twoFactorCode}
                onChange={(e) => setTwoFactorCode(e.target.value.toUpperCase())}
              />
              {errorAt("two_factor_code")}
              <small className="vl-auth-hint">
                Можно использовать одноразовый код из приложения или один из сохранённых backup codes.
              </small>
            </label>
          ) : null}
          {forcedCaptchaShown ? (
            <div className="vl-auth-captcha">
              <p className="vl-auth-captcha-title">Дополнительная проверка входа</p>
              <SmartCaptchaWidget
                active
                onToken={(token) => {
                  setCaptchaToken(token);
                  setError("");
                  setInfo("Проверка пройдена. Повторите вход.");
                }}
                onError={(text) => {
                  setCaptchaToken("");
                  setError(text);
                }}
              />
            </div>
          ) : null}
          {!resetOpen ? lines : null}
          <button type="submit" className="vl-button-primary" name="submit" disabled={submitting}>
            {submitting ? "Входим..." : "Войти"}
          </button>
          <div className="vl-auth-links">
            <button type="button" className="vl-link-button" name="forgot" onClick={openReset}>
              Забыли пароль?
            </button>
            <button type="button" className="vl-link-button" name="create-account" onClick={createAccount}>
              Создать аккаунт
            </button>
          </div>
        </form>

        {pendingEmail ? (
          <section className="vl-auth-verify" data-step="email-verification">
            <h2 className="vl-auth-subtitle">Подтвердите почту перед входом</h2>
            <p>Адрес {pendingEmail} ещё не подтверждён.</p>
            {verification?.dev_code ? <p className="vl-auth-dev-code">Dev-код: {verification.dev_code}</p> : null}
            <input
              className="vl-input"
              name="verification_code"
              inputMode="numeric"
              autoComplete="one-time-code"
              value={verificationCode}
              onChange={(e) => setVerificationCode(codeDigits(e.target.value))}
            />
            <div className="vl-auth-actions">
              <button type="button" className="vl-button-primary" name="confirm-email" disabled={verifying} onClick={confirmEmail}>
                {verifying ? "Проверяем..." : "Подтвердить"}
              </button>
              <button type="button" name="resend-code" disabled={resendBusy} onClick={resendCode}>
                Выслать код повторно
              </button>
            </div>
          </section>
        ) : null}
      </section>

      {resetOpen ? (
        <div className="vl-dialog-backdrop">
          <section className="vl-dialog" role="dialog" aria-modal="true" aria-labelledby="vl-reset-title" data-dialog="password-reset">
            <h2 id="vl-reset-title" className="vl-auth-subtitle">
              Восстановление пароля
            </h2>
            <p className="vl-dialog-text">
              Введите подтверждённую почту, пройдите проверку и получите код. После этого сразу задайте новый пароль.
            </p>
            <label className="vl-auth-field">
              <span>Email</span>
              <input
                className="vl-input"
                name="reset_email"
                type="email"
                autoFocus
                value={resetEmail}
                onChange={(e) => setResetEmail(e.target.value)}
              />
            </label>
            <p className="vl-auth-hint">Код восстановления приходит только на подтверждённую почту аккаунта.</p>
            {resetCaptchaShown ? (
              <div className="vl-auth-captcha">
                <p className="vl-auth-captcha-title">Подтвердите SmartCaptcha</p>
                <SmartCaptchaWidget
                  active
                  onToken={(token) => {
                    setResetCaptchaToken(token);
                    setError("");
                    setInfo("Проверка пройдена. Нажмите «Получить код» ещё раз.");
                  }}
                  onError={(text) => {
                    setResetCaptchaToken("");
                    setError(text);
                  }}
                />
              </div>
            ) : null}
            <button type="button" name="reset-request" disabled={resetRequestBusy} onClick={requestReset}>
              {resetRequestBusy ? "Подготавливаем..." : "Получить код"}
            </button>
            {resetAnswer?.dev_code ? <p className="vl-auth-dev-code">Dev-код: {resetAnswer.dev_code}</p> : null}
            {resetAnswer ? (
              <div className="vl-auth-reset-step">
                <h3 className="vl-auth-subtitle">Введите код и новый пароль</h3>
                <input
                  className="vl-input"
                  name="reset_code"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  value={resetCode}
                  onChange={(e) => setResetCode(codeDigits(e.target.value))}
                />
                <PasswordInput
                  name="new_password"
                  autoComplete="new-password"
                  value={newPassword}
                  onChange={(e) => setNewPassword(e.target.value)}
                />
                <PasswordInput
                  name="new_password_repeat"
                  autoComplete="new-password"
                  value={newPasswordRepeat}
                  onChange={(e) => setNewPasswordRepeat(e.target.value)}
                />
                <button type="button" className="vl-button-primary" name="reset-confirm" disabled={resetConfirmBusy} onClick={confirmReset}>
                  {resetConfirmBusy ? "Обрабатываем..." : "Сменить пароль"}
                </button>
              </div>
            ) : null}
            {lines}
            <button type="button" className="vl-link-button" name="reset-close" onClick={() => setResetOpen(false)}>
              Закрыть
            </button>
          </section>
        </div>
      ) : null}
      <LegalFooter />
    </main>
  );
}
