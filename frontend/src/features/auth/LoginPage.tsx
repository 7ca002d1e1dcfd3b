// The sign-in page ("/login"): login and password, the two-factor step, the
// e-mail verification step, the captcha steps and the password-reset dialog.
import { lazy, Suspense, useState } from "react";
import { useNavigate } from "react-router-dom";

import { PasswordInput } from "../../ui/forms/PasswordInput";
import { LegalFooter } from "../../ui/legal/LegalFooter";
import { deviceKind, openOutside, publicOrigin } from "../../platform/deviceKind";
import { CaptchaStep } from "./forcedCaptcha";
import { fieldOfProblem } from "./signInRules";
import { fieldErrorLine, InfoLine, useStatusLines } from "./statusLines";
import { EmailCodeField } from "./EmailCodeField";
import { useEmailCheck, type EmailCheck } from "./useEmailCheck";
import { useSignIn } from "./useSignIn";
import { useAuthPageTheme } from "./useAuthPageTheme";
import "./auth.css";

// Few open the reset dialog: its code is fetched when it is first opened.
const PasswordResetDialog = lazy(async () => ({ default: (await import("./PasswordResetDialog")).PasswordResetDialog }));

export function LoginPage() {
  useAuthPageTheme();
  const navigate = useNavigate();
  const { error, info, lines: status } = useStatusLines();
  const [pendingEmail, setPendingEmail] = useState("");
  const check = useEmailCheck(status, () => {
    status.tell("Почта подтверждена. Теперь можно войти.");
    setPendingEmail("");
  });
  const form = useSignIn(status, {
    checkEmail: (email, fresh) => {
      setPendingEmail(email);
      if (fresh) check.setVerification(null);
    },
    dropEmailCheck: () => setPendingEmail(""),
    signedIn: () => navigate("/hub", { replace: true }),
  });
  const [resetOpen, setResetOpen] = useState(false);
  // Once opened the dialog stays mounted, so that what was typed in it is
  // still there when it opens again.
  const [resetUsed, setResetUsed] = useState(false);

  const openReset = () => {
    status.clear();
    setResetOpen(true);
    setResetUsed(true);
  };

  const createAccount = () => {
    if (deviceKind() === "web") {
      navigate("/register");
      return;
    }
    void openOutside(`${publicOrigin()}/register`).catch(() => {});
    status.tell("Регистрация откроется во внешнем браузере.");
  };

  const errorAt = (name: string) => fieldErrorLine(error, name);
  const lines = (
    <>
      {error && !fieldOfProblem(error) ? (
        <p className="vl-auth-error" role="alert" data-line="error">
          {error}
        </p>
      ) : null}
      <InfoLine text={info} />
    </>
  );

  return (
    <main className="vl-auth-page" data-screen="login">
      <section className="vl-auth-card">
        <p className="vl-auth-eyebrow">Velmora</p>
        <h1 className="vl-auth-title">Вход в аккаунт</h1>
        <form className="vl-auth-form" onSubmit={form.submit} noValidate>
          <label className="vl-auth-field">
            <span>Email или логин</span>
            <input
              className="vl-input"
              name="email_or_login"
              autoComplete="username"
              autoFocus
              value={form.loginText}
              onChange={(e) => form.setLoginText(e.target.value)}
            />
            {errorAt("email_or_login")}
          </label>
          <label className="vl-auth-field">
            <span>Пароль</span>
            <PasswordInput
              ref={form.passwordRef}
              name="password"
              autoComplete="current-password"
              value={form.password}
              onChange={(e) => form.setPassword(e.target.value)}
            />
            {errorAt("password")}
          </label>
          {form.twoFactorShown ? (
            <label className="vl-auth-field">
              <span>Код 2FA</span>
              <input
                className="vl-input"
                name="two_factor_code"
                autoComplete="one-time-code"
                autoFocus
                placeholder="123456 или ABCD-EFGH"
                value={form.twoFactorCode}
                onChange={(e) => form.typeTwoFactorCode(e.target.value)}
              />
              {errorAt("two_factor_code")}
              <small className="vl-auth-hint">
                Можно использовать одноразовый код из приложения или один из сохранённых backup codes.
              </small>
            </label>
          ) : null}
          {form.captcha.shown ? (
            <CaptchaStep title="Дополнительная проверка входа" onToken={form.captcha.passed} onError={form.captcha.failed} />
          ) : null}
          {!resetOpen ? lines : null}
          <button type="submit" className="vl-button-primary" name="submit" disabled={form.submitting}>
            {form.submitting ? "Входим..." : "Войти"}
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

        {pendingEmail ? <EmailCheckStep email={pendingEmail} check={check} /> : null}
      </section>

      {resetUsed ? (
        <Suspense fallback={null}>
          <PasswordResetDialog open={resetOpen} loginText={form.loginText} status={status} shownLines={lines} close={() => setResetOpen(false)} />
        </Suspense>
      ) : null}
      <LegalFooter />
    </main>
  );
}

// The address the sign-in answer named is not confirmed yet: its code is
// typed in here before the next try.
function EmailCheckStep({ email, check }: { email: string; check: EmailCheck }) {
  return (
    <section className="vl-auth-verify" data-step="email-verification">
      <h2 className="vl-auth-subtitle">Подтвердите почту перед входом</h2>
      <p>Адрес {email} ещё не подтверждён.</p>
      <EmailCodeField check={check} />
      <div className="vl-auth-actions">
        <button type="button" className="vl-button-primary" name="confirm-email" disabled={check.verifying} onClick={() => check.confirm(email)}>
          {check.verifying ? "Проверяем..." : "Подтвердить"}
        </button>
        <button type="button" name="resend-code" disabled={check.resendBusy} onClick={() => check.resend(email)}>
          Выслать код повторно
        </button>
      </div>
    </section>
  );
}
