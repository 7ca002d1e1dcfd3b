// The sign-in form: login, password and two-factor code, their checks, the
// call and what its answer asks for next.
import { useRef, useState, type FormEvent } from "react";

import { errorRawMessage, isAuthError } from "../../service/api/errors";
import { useAuth, type LoginCredentials, type LoginResult } from "../../service/session/authContext";
import { failureText } from "./failureText";
import { answerCaptchaRefusal, useForcedCaptcha } from "./forcedCaptcha";
import { signInProblem } from "./signInRules";
import type { StatusLines } from "./statusLines";

const WRONG_CREDENTIALS = "Неверные данные для авторизации";
const CREDENTIAL_WORDS = /invalid|credentials|unauthorized|forbidden/i;

// What the page does when an answer asks for more than the form has.
export type SignInSteps = {
  // The address must be confirmed first; fresh when not after a captcha repeat.
  checkEmail: (email: string, fresh: boolean) => void;
  dropEmailCheck: () => void;
  signedIn: () => void;
};

export function useSignIn(lines: StatusLines, steps: SignInSteps) {
  const { login } = useAuth();
  const [loginText, setLoginText] = useState("");
  const [password, setPassword] = useState("");
  const [twoFactorCode, setTwoFactorCode] = useState("");
  const [twoFactorShown, setTwoFactorShown] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const captcha = useForcedCaptcha(lines, "Проверка пройдена. Повторите вход.");
  const running = useRef(false);
  const passwordRef = useRef<HTMLInputElement>(null);

  // A sign-in answer; the one after an invisible-captcha repeat only shows
  // the step it asks for.
  const takeAnswer = (answer: LoginResult, typedLogin: string, repeated: boolean) => {
    if (answer.requiresTwoFactor) {
      setTwoFactorShown(true);
      if (!repeated) steps.dropEmailCheck();
      return;
    }
    if (answer.requiresEmailVerification) {
      steps.checkEmail(answer.verificationEmail || typedLogin, !repeated);
      if (!repeated) setTwoFactorShown(false);
      lines.tell("Сначала подтвердите почту, затем вход станет доступен.");
      return;
    }
    captcha.done();
    steps.signedIn();
  };

  const takeFailure = async (err: unknown, credentials: LoginCredentials, typedLogin: string) => {
    const repeat = async (token: string) =>
      takeAnswer(await login({ ...credentials, captcha_token: token, captcha_mode: "invisible" }), typedLogin, true);
    if (await answerCaptchaRefusal(err, captcha, repeat, lines)) return;
    const raw = errorRawMessage(err);
    if (/two factor code/i.test(raw)) {
      setTwoFactorShown(true);
      lines.fail("Проверьте код TOTP или один из backup codes.");
      return;
    }
    if (isAuthError(err) || CREDENTIAL_WORDS.test(raw)) {
      setPassword("");
      setTimeout(() => {
        passwordRef.current?.focus();
        passwordRef.current?.select();
      }, 0);
      lines.fail(WRONG_CREDENTIALS);
      return;
    }
    lines.fail(failureText(err, "Не удалось войти"));
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current) return;
    lines.clear();
    const problem = signInProblem(loginText, password, twoFactorShown, twoFactorCode);
    if (problem) {
      lines.fail(problem);
      return;
    }
    const typedLogin = loginText.trim();
    const credentials: LoginCredentials = { email_or_login: typedLogin, password };
    if (twoFactorShown) credentials.two_factor_code = twoFactorCode.trim();
    if (captcha.token) credentials.captcha_token = captcha.token;
    if (captcha.shown) credentials.captcha_mode = "forced";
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

  return {
    loginText,
    setLoginText,
    password,
    setPassword,
    passwordRef,
    twoFactorCode,
    typeTwoFactorCode: (text: string) => setTwoFactorCode(text.toUpperCase()),
    twoFactorShown,
    captcha,
    submitting,
    submit,
  };
}
