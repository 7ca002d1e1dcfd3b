// The registration form's fields and its consents; errorAt gives the error
// line of a field when the form's error is about it.
import type { ReactNode } from "react";

import { BirthDateField } from "../../ui/forms/CalendarDateField";
import { LabelledField } from "../../ui/forms/LabelledField";
import { PasswordInput } from "../../ui/forms/PasswordInput";
import { legalDocumentUrl } from "../../ui/legal/legalDocuments";
import { LOGIN_MAX, NAME_MAX, NICKNAME_MAX, type RegistrationForm } from "./signInRules";
import type { SetField } from "./useRegistration";

type Props = { form: RegistrationForm; set: SetField; errorAt: (name: string) => ReactNode };

export function RegistrationFields({ form, set, errorAt }: Props) {
  return (
    <>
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
      <ConsentChecks form={form} set={set} errorAt={errorAt} />
    </>
  );
}

// The three consents, each with its error line below it.
function ConsentChecks({ form, set, errorAt }: Props) {
  return (
    <>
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
    </>
  );
}
