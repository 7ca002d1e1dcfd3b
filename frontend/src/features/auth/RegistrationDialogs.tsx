// The steps after the account was made: the notice under the form, the
// e-mail code dialog and the closing dialog.
import type { ReactNode } from "react";

import { EmailCodeField } from "./EmailCodeField";
import type { EmailCheck } from "./useEmailCheck";

type StepProps = { email: string; devCode?: string; openCheck: () => void; toLogin: () => void };

export function LastStepNotice({ email, devCode, openCheck, toLogin }: StepProps) {
  return (
    <section className="vl-auth-verify" data-step="last-step">
      <h2 className="vl-auth-subtitle">Остался последний шаг</h2>
      <p>Мы отправили код на {email}. Откройте окно подтверждения и завершите регистрацию.</p>
      {devCode ? <p className="vl-auth-dev-code">Dev-код: {devCode}</p> : null}
      <div className="vl-auth-actions">
        <button type="button" className="vl-button-primary" name="open-verification" onClick={openCheck}>
          Открыть подтверждение
        </button>
        <button type="button" name="to-login-now" onClick={toLogin}>
          Перейти к входу
        </button>
      </div>
    </section>
  );
}

type CheckProps = { email: string; check: EmailCheck; lines: ReactNode; later: () => void };

// lines are the page's error and notice lines, shown here while it is open.
export function EmailCheckDialog({ email, check, lines, later }: CheckProps) {
  return (
    <div className="vl-dialog-backdrop">
      <section className="vl-dialog" role="dialog" aria-modal="true" data-dialog="email-verification">
        <h2 className="vl-auth-subtitle">Подтвердите почту</h2>
        <p className="vl-dialog-text">
          Мы отправили код на {email}. После подтверждения можно будет перейти к авторизации.
        </p>
        <EmailCodeField check={check} autoFocus />
        {lines}
        <div className="vl-auth-actions">
          <button type="button" className="vl-button-primary" name="confirm-email" disabled={check.verifying} onClick={() => check.confirm(email)}>
            {check.verifying ? "Проверяем..." : "Подтвердить"}
          </button>
          <button type="button" name="resend-code" disabled={check.resendBusy} onClick={() => check.resend(email)}>
            {check.resendBusy ? "Готовим код..." : "Выслать код повторно"}
          </button>
          <button type="button" name="later" onClick={later}>
            Позже
          </button>
        </div>
      </section>
    </div>
  );
}

export function RegistrationDoneDialog({ email, toLogin }: { email: string; toLogin: () => void }) {
  return (
    <div className="vl-dialog-backdrop">
      <section className="vl-dialog" role="dialog" aria-modal="true" data-dialog="registration-done">
        <h2 className="vl-auth-subtitle">Регистрация завершена</h2>
        <p className="vl-dialog-text">Спасибо за регистрацию в Velmora. Почта подтверждена, можно переходить ко входу.</p>
        <p>Добро пожаловать, {email}!</p>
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
  );
}
