// The registration page ("/register"). Inside the desktop program accounts
// are created in the service's web application in the system browser; in a
// browser the page shows the full form, then the e-mail check and the final
// notice.
import { useMemo, useState } from "react";
import { useNavigate } from "react-router-dom";

import { LegalFooter } from "../../ui/legal/LegalFooter";
import { deviceKind } from "../../platform/deviceKind";
import { ExternalRegistration } from "./ExternalRegistration";
import { CaptchaStep } from "./forcedCaptcha";
import { EmailCheckDialog, LastStepNotice, RegistrationDoneDialog } from "./RegistrationDialogs";
import { RegistrationFields } from "./RegistrationFields";
import { fieldOfProblem } from "./signInRules";
import { fieldErrorLine, InfoLine, type StatusLines } from "./statusLines";
import { useEmailCheck } from "./useEmailCheck";
import { useRegistration } from "./useRegistration";
import { useAuthPageTheme } from "./useAuthPageTheme";
import "./auth.css";

export function RegisterPage() {
  useAuthPageTheme();
  return deviceKind() === "desktop" ? <ExternalRegistration /> : <RegistrationForm />;
}

type ErrorLine = { text: string; details: string };

function RegistrationForm() {
  const navigate = useNavigate();
  const [error, setError] = useState<ErrorLine | null>(null);
  const [info, setInfo] = useState("");
  const status = useMemo<StatusLines>(
    () => ({
      clear: () => {
        setError(null);
        setInfo("");
      },
      fail: (text) => setError({ text, details: "" }),
      tell: setInfo,
    }),
    [],
  );
  const [verifiedEmail, setVerifiedEmail] = useState("");
  const [verified, setVerified] = useState(false);
  const [verifyOpen, setVerifyOpen] = useState(false);
  const [finalOpen, setFinalOpen] = useState(false);
  const check = useEmailCheck(status, () => {
    setVerifyOpen(false);
    setVerified(true);
    setFinalOpen(true);
  });
  const { verification } = check;
  const reg = useRegistration(!!verification || verified, {
    clearLines: status.clear,
    showError: (text, details = "") => setError({ text, details }),
    registered: (next, email) => {
      check.setVerification(next);
      setVerifiedEmail(String(next.email ?? "").trim() || email);
      setVerifyOpen(true);
      setInfo("Аккаунт создан. Подтвердите почту, чтобы завершить регистрацию.");
    },
  });

  const toLogin = () => navigate("/login", { replace: true });
  // A check's line shows beside its field; the others below the form.
  const errorField = error ? fieldOfProblem(error.text) : "";
  const errorAt = (name: string) => (error ? fieldErrorLine(error.text, name) : null);
  const lines = (
    <>
      {error && !errorField ? (
        <div className="vl-auth-error" role="alert" data-line="error">
          <p>{error.text}</p>
          {error.details ? <p className="vl-auth-error-details">{error.details}</p> : null}
        </div>
      ) : null}
      <InfoLine text={info} />
    </>
  );

  return (
    <main className="vl-auth-page" data-screen="register" data-mode="web">
      <section className="vl-auth-card vl-auth-card-wide">
        <p className="vl-auth-eyebrow">Velmora</p>
        <h1 className="vl-auth-title">Регистрация</h1>
        <form className="vl-auth-form" onSubmit={reg.submit} noValidate>
          <RegistrationFields form={reg.form} set={reg.set} errorAt={errorAt} />
          <CaptchaStep round={reg.captchaRound} active={!verification && !verified} onToken={reg.captchaPassed} onError={reg.captchaFailed}>
            {reg.captchaError ? <p className="vl-auth-error">{reg.captchaError}</p> : null}
            {errorAt("captcha")}
          </CaptchaStep>
          {!verifyOpen && !finalOpen ? lines : null}
          <button type="submit" className="vl-button-primary" name="submit" disabled={reg.submitting || !!verification || verified}>
            {reg.submitting ? "Создаём..." : "Создать аккаунт"}
          </button>
          <div className="vl-auth-links">
            <button type="button" className="vl-link-button" name="to-login" onClick={toLogin}>
              Уже есть аккаунт? Войти
            </button>
          </div>
        </form>

        {verification && !verified ? (
          <LastStepNotice email={verifiedEmail} devCode={verification.dev_code} openCheck={() => setVerifyOpen(true)} toLogin={toLogin} />
        ) : null}
      </section>

      {verifyOpen && verification ? (
        <EmailCheckDialog email={verifiedEmail} check={check} lines={lines} later={() => setVerifyOpen(false)} />
      ) : null}

      {finalOpen ? <RegistrationDoneDialog email={verifiedEmail} toLogin={toLogin} /> : null}
      <LegalFooter />
    </main>
  );
}
