// The registration form: its values, the visible captcha's token and the
// registration call.
import { useRef, useState, type FormEvent } from "react";

import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { errorRawMessage } from "../../service/api/errors";
import { LegalDocumentRefs } from "../../ui/legal/legalDocuments";
import type { RegisterAnswer, VerificationAnswer } from "../../service/contract";
import { useAuth } from "../../service/session/authContext";
import { deviceKind } from "../../platform/deviceKind";
import { failureText } from "./failureText";
import { registrationProblem, type RegistrationForm } from "./signInRules";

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

// The record the service registers: the trimmed fields, the consents with
// the versions and addresses of the documents they were given to.
function registrationRecord(form: RegistrationForm, email: string) {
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
  return record;
}

export type SetField = <K extends keyof RegistrationForm>(key: K, value: RegistrationForm[K]) => void;

type Steps = {
  clearLines: () => void;
  showError: (text: string, details?: string) => void;
  // The account exists; check is the e-mail step the service started.
  registered: (check: VerificationAnswer, email: string) => void;
};

// blocked: an account was already made on this visit.
export function useRegistration(blocked: boolean, steps: Steps) {
  const { register } = useAuth();
  const [form, setForm] = useState<RegistrationForm>(EMPTY_FORM);
  const [captchaError, setCaptchaError] = useState("");
  const [submitting, setSubmitting] = useState(false);
  // The captcha widget is remounted for a fresh token after one was used.
  const [captchaRound, setCaptchaRound] = useState(0);
  const running = useRef(false);

  const set: SetField = (key, value) => setForm((f) => ({ ...f, [key]: value }));

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current || blocked) return;
    steps.clearLines();
    const problem = registrationProblem(form, new Date());
    if (problem) {
      steps.showError(problem);
      return;
    }
    const email = form.email.trim();
    running.current = true;
    setSubmitting(true);
    try {
      const answer = ((await register(registrationRecord(form, email))) ?? {}) as RegisterAnswer;
      setForm(EMPTY_FORM);
      setCaptchaRound((n) => n + 1);
      steps.registered(answer.email_verification ?? { email }, email);
    } catch (err) {
      const abuse = parseAntiAbuseError(err);
      if (abuse?.code === "captcha_failed") {
        set("captchaToken", "");
        setCaptchaRound((n) => n + 1);
      }
      const text = abuse ? antiAbuseMessage(err) : failureText(err, "Не удалось зарегистрироваться");
      const raw = errorRawMessage(err);
      steps.showError(text, raw && raw !== text ? `Детали платформы: ${raw}` : "");
    } finally {
      running.current = false;
      setSubmitting(false);
    }
  };

  return {
    form,
    set,
    submitting,
    submit,
    captchaRound,
    captchaError,
    captchaPassed: (token: string) => {
      set("captchaToken", token);
      setCaptchaError("");
    },
    captchaFailed: (text: string) => {
      set("captchaToken", "");
      setCaptchaError(text);
    },
  };
}
