// The sign-in page's password-reset dialog: a code requested for a
// confirmed address (behind a captcha when the service asks for one), then
// the code and the new password. The page keeps it mounted while closed, so
// that what was typed is still there when it opens again; lines are the
// page's error and notice lines, shown here while it is open.
import { useState, type ReactNode } from "react";

import type { VerificationAnswer } from "../../service/contract";
import { PasswordInput } from "../../ui/forms/PasswordInput";
import { confirmPasswordReset, requestPasswordReset } from "./api";
import { failureText } from "./failureText";
import { answerCaptchaRefusal, CaptchaStep, useForcedCaptcha } from "./forcedCaptcha";
import { codeDigits } from "./signInRules";
import type { StatusLines } from "./statusLines";

type Props = { open: boolean; loginText: string; status: StatusLines; shownLines: ReactNode; close: () => void };

export function PasswordResetDialog({ open, loginText, status: lines, shownLines, close }: Props) {
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [newPasswordRepeat, setNewPasswordRepeat] = useState("");
  const [answer, setAnswer] = useState<VerificationAnswer | null>(null);
  const [requestBusy, setRequestBusy] = useState(false);
  const [confirmBusy, setConfirmBusy] = useState(false);
  const captcha = useForcedCaptcha(lines, "Проверка пройдена. Нажмите «Получить код» ещё раз.");

  // On opening, the sign-in form's login is taken for the address when it
  // is one and none was typed here yet; the first opening may be the one
  // that mounts it.
  const [wasOpen, setWasOpen] = useState(false);
  if (wasOpen !== open) {
    setWasOpen(open);
    if (open && !email && loginText.includes("@")) setEmail(loginText);
  }

  const requested = (next: VerificationAnswer | undefined) => {
    setAnswer(next ?? {});
    captcha.done();
    lines.tell("Код восстановления подготовлен.");
  };

  const request = async () => {
    if (requestBusy) return;
    lines.clear();
    setRequestBusy(true);
    try {
      requested(
        await requestPasswordReset(email, {
          captchaToken: captcha.token || undefined,
          captchaMode: captcha.shown ? "forced" : undefined,
        }),
      );
    } catch (err) {
      const repeat = async (token: string) => requested(await requestPasswordReset(email, { captchaToken: token, captchaMode: "invisible" }));
      if (!(await answerCaptchaRefusal(err, captcha, repeat, lines))) lines.fail(failureText(err, "Не удалось запросить восстановление"));
    } finally {
      setRequestBusy(false);
    }
  };

  const confirm = async () => {
    if (confirmBusy) return;
    lines.clear();
    setConfirmBusy(true);
    try {
      await confirmPasswordReset(email, code, newPassword, newPasswordRepeat);
      setCode("");
      setNewPassword("");
      setNewPasswordRepeat("");
      setAnswer(null);
      close();
      lines.tell("Пароль обновлён. Теперь можно войти с новым паролем.");
    } catch (err) {
      lines.fail(failureText(err, "Не удалось сменить пароль"));
    } finally {
      setConfirmBusy(false);
    }
  };


  if (!open) return null;
  return (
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
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <p className="vl-auth-hint">Код восстановления приходит только на подтверждённую почту аккаунта.</p>
        {captcha.shown ? (
          <CaptchaStep title="Подтвердите SmartCaptcha" onToken={captcha.passed} onError={captcha.failed} />
        ) : null}
        <button type="button" name="reset-request" disabled={requestBusy} onClick={request}>
          {requestBusy ? "Подготавливаем..." : "Получить код"}
        </button>
        {answer?.dev_code ? <p className="vl-auth-dev-code">Dev-код: {answer.dev_code}</p> : null}
        {answer ? (
          <div className="vl-auth-reset-step">
            <h3 className="vl-auth-subtitle">Введите код и новый пароль</h3>
            <input
              className="vl-input"
              name="reset_code"
              inputMode="numeric"
              autoComplete="one-time-code"
              value={code}
              onChange={(e) => setCode(codeDigits(e.target.value))}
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
            <button type="button" className="vl-button-primary" name="reset-confirm" disabled={confirmBusy} onClick={confirm}>
              {confirmBusy ? "Обрабатываем..." : "Сменить пароль"}
            </button>
          </div>
        ) : null}
        {shownLines}
        <button type="button" className="vl-link-button" name="reset-close" onClick={close}>
          Закрыть
        </button>
      </section>
    </div>
  );
}
