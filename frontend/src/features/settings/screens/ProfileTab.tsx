// "Мой профиль": the public profile form with its preview, the avatar, the
// new e-mail's confirmation and the application theme.
import { useEffect, useRef, useState, type ChangeEvent } from "react";

import type { RouteCaller } from "../../../service/api/client";
import type { ServiceUser } from "../../../service/contract";
import { useAppTheme, APP_THEME_OPTIONS } from "../../../ui/theme/appTheme";
import { useAuth } from "../../../service/session/authContext";
import { DonationDialogSlot } from "../../../ui/slots/billingSlots";
import { BANNER_LABELS, bannerTheme } from "../../../ui/avatar/bannerTheme";
import { accountAgeNotice } from "../../../lib/accountAge";
import { Avatar } from "../../../ui/avatar/Avatar";
import { changeAvatar, confirmEmail, resendEmailCode, saveProfile, type ReloadUser } from "../flows";
import {
  NAME_MAX,
  STATUS_EMOJI,
  STATUS_TEXT_MAX,
  cappedNickname,
  browserAvatarCanvas,
  confirmationCodeInput,
  profileFormOf,
  refilledForm,
  toggledEmoji,
  type EmailConfirmation,
  type ProfileForm,
  type ProfileUser,
} from "../profile";
import { Lines } from "./Lines";

type LineState = { success?: string; error?: string };

type ProfileViewUser = ProfileUser & { project_support_badge?: { active?: boolean; label?: string } };

function PreviewCard({ user, form }: { user: ProfileViewUser; form: ProfileForm }) {
  const emoji = form.statusEmoji || (form.statusText.trim() ? "✨" : "");
  const badge = user.project_support_badge;
  return (
    <div className="vl-settings-preview" data-banner={bannerTheme(form.bannerTheme)}>
      <div className="vl-settings-banner" />
      <Avatar url={user.avatar_url ?? ""} name={form.nickname || user.nickname || ""} size={null} className="vl-settings-avatar" />
      <strong>{form.nickname || user.nickname}</strong>
      <span>@{user.login || "user"}</span>
      {badge?.active && badge.label ? <span className="vl-settings-badge">{badge.label}</span> : null}
      {emoji ? (
        <span className="vl-settings-status">
          {emoji} {form.statusText.trim() || "Без текста статуса"}
        </span>
      ) : null}
      <span>{user.email_verified ? "Подтверждена" : "Не подтверждена"}</span>
    </div>
  );
}

function EmailCodeConfirmPanel({
  caller,
  refreshMe,
  target,
  preview,
  onDone,
  line,
  setLine,
}: {
  caller: RouteCaller;
  refreshMe: ReloadUser;
  target: string;
  preview: EmailConfirmation | null;
  onDone: (preview: EmailConfirmation | null, keep: boolean) => void;
  // Held by the tab: a confirmation ends the pending address, and with it
  // this panel, and its line must still show.
  line: LineState;
  setLine: (line: LineState) => void;
}) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState<"" | "confirm" | "resend">("");
  const confirm = async () => {
    setBusy("confirm");
    const result = await confirmEmail(caller, refreshMe, code);
    setBusy("");
    if (result.ok) {
      setCode("");
      onDone(null, false);
      setLine({ success: result.message });
    } else setLine({ error: result.error });
  };
  const resend = async () => {
    setBusy("resend");
    const result = await resendEmailCode(caller);
    setBusy("");
    if (result.ok) {
      onDone(result.preview, true);
      setLine({ success: result.message });
    } else setLine({ error: result.error });
  };
  return (
    <div className="vl-settings-card" data-block="email-confirm">
      <h3>Подтвердите новую почту</h3>
      <p>Текущий адрес останется активным, пока вы не подтвердите {target}.</p>
      {preview?.dev_code ? <p>Dev-код для текущего этапа: {preview.dev_code}</p> : null}
      <input name="email-code" value={code} placeholder="Введите код" inputMode="numeric" onChange={(e) => setCode(confirmationCodeInput(e.target.value))} />
      <div className="vl-settings-actions">
        <button type="button" name="email-confirm" disabled={!!busy} onClick={confirm}>
          {busy === "confirm" ? "Проверяем..." : "Подтвердить"}
        </button>
        <button type="button" name="email-resend" disabled={!!busy} onClick={resend}>
          {busy === "resend" ? "Готовим..." : "Выслать код заново"}
        </button>
      </div>
      <Lines block="email-confirm" {...line} />
    </div>
  );
}

export function ProfileTab({ caller, refreshMe }: { caller: RouteCaller; refreshMe: ReloadUser }) {
  const { user: authUser } = useAuth();
  const user = (authUser ?? {}) as ServiceUser & ProfileViewUser;
  const { theme, setTheme } = useAppTheme();
  const [form, setForm] = useState<ProfileForm>(() => profileFormOf(user));
  const [busy, setBusy] = useState(false);
  const [avatarBusy, setAvatarBusy] = useState(false);
  const [line, setLine] = useState<{ success?: string; error?: string }>({});
  const [preview, setPreview] = useState<EmailConfirmation | null>(null);
  const [emailLine, setEmailLine] = useState<LineState>({});
  const fileInput = useRef<HTMLInputElement>(null);

  // What the form was last filled with: a change of the user record refills
  // only the fields that still hold it, so typing survives a reload.
  const filled = useRef<ProfileForm>(form);
  const fillFrom = (next: ProfileForm, replace: boolean) => {
    const before = filled.current;
    filled.current = next;
    setForm((current) => (replace ? next : refilledForm(current, before, next)));
  };
  useEffect(() => fillFrom(profileFormOf(user), false), [authUser]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!user.pending_email) setPreview(null);
  }, [user.pending_email]);

  const set = (key: keyof ProfileForm) => (e: ChangeEvent<HTMLInputElement | HTMLSelectElement>) => setForm({ ...form, [key]: e.target.value });

  const save = async () => {
    setBusy(true);
    setLine({});
    const result = await saveProfile(caller, refreshMe, form, user);
    setBusy(false);
    if (result.ok) {
      // What was saved is the record's now; later reloads refill it again.
      filled.current = form;
      setPreview(result.preview);
      setLine({ success: result.message });
    } else setLine({ error: result.error });
  };

  const pickAvatar = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    setAvatarBusy(true);
    setLine({});
    const result = await changeAvatar(caller, refreshMe, file, browserAvatarCanvas);
    setAvatarBusy(false);
    setLine(result.ok ? { success: result.message } : { error: result.error });
  };

  const pendingTarget = user.pending_email || preview?.target || "";
  const notice = accountAgeNotice(authUser as { created_at?: unknown } | null, Date.now());
  return (
    <div className="vl-settings-body" data-tab="profile">
      {notice ? (
        <div className="vl-settings-card" data-block="account-age">
          <h3>{notice.title}</h3>
          <p>{notice.text}</p>
        </div>
      ) : null}
      <div className="vl-settings-columns">
        <form
          className="vl-settings-card"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label className="vl-settings-field">
            <span>Никнейм</span>
            <input name="nickname" value={form.nickname} onChange={(e) => setForm({ ...form, nickname: cappedNickname(e.target.value) })} />
          </label>
          <label className="vl-settings-field">
            <span>Имя</span>
            <input name="first_name" value={form.firstName} maxLength={NAME_MAX} onChange={set("firstName")} />
          </label>
          <label className="vl-settings-field">
            <span>Фамилия</span>
            <input name="last_name" value={form.lastName} maxLength={NAME_MAX} onChange={set("lastName")} />
          </label>
          <label className="vl-settings-field">
            <span>Дата рождения</span>
            <input name="birth_date" type="date" value={form.birthDate} onChange={set("birthDate")} />
          </label>
          <label className="vl-settings-field">
            <span>Почта</span>
            <input name="email" type="email" value={form.email} onChange={set("email")} />
          </label>
          <label className="vl-settings-field">
            <span>Баннер</span>
            <select name="banner_theme" value={bannerTheme(form.bannerTheme)} onChange={set("bannerTheme")}>
              {Object.entries(BANNER_LABELS).map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <div className="vl-settings-emoji" role="group" aria-label="Статус">
            {STATUS_EMOJI.map(([value, label]) => (
              <button
                key={value}
                type="button"
                name={`emoji-${label}`}
                title={label}
                aria-pressed={form.statusEmoji === value}
                onClick={() => setForm({ ...form, statusEmoji: toggledEmoji(form.statusEmoji, value) })}
              >
                {value}
              </button>
            ))}
          </div>
          <label className="vl-settings-field">
            <span>Текст статуса</span>
            <input name="status_text" value={form.statusText} maxLength={STATUS_TEXT_MAX} onChange={set("statusText")} />
          </label>
          <div className="vl-settings-actions">
            <button type="button" name="profile-cancel" onClick={() => (fillFrom(profileFormOf(user), true), setLine({}))}>
              Отмена
            </button>
            <button type="submit" name="profile-save" className="vl-button-primary" disabled={busy}>
              {busy ? "Сохраняем..." : "Сохранить"}
            </button>
          </div>
          <Lines block="profile" {...line} />
        </form>
        <div>
          <PreviewCard user={user} form={form} />
          <input ref={fileInput} name="avatar" type="file" accept="image/png,image/jpeg,image/webp" hidden onChange={pickAvatar} />
          <button type="button" name="avatar-pick" disabled={avatarBusy} onClick={() => fileInput.current?.click()}>
            {avatarBusy ? "Обрабатываем..." : "Сменить аватар"}
          </button>
        </div>
      </div>
      {pendingTarget ? (
        <EmailCodeConfirmPanel
          caller={caller}
          refreshMe={refreshMe}
          target={pendingTarget}
          preview={preview}
          onDone={(next, keep) => setPreview(keep ? next : null)}
          line={emailLine}
          setLine={setEmailLine}
        />
      ) : (
        <Lines block="email-confirm" {...emailLine} />
      )}
      <div className="vl-settings-card">
        <div className="vl-settings-themes" role="radiogroup">
          {APP_THEME_OPTIONS.map((option) => (
            <button
              key={option.value}
              type="button"
              role="radio"
              name={`theme-${option.value}`}
              aria-checked={theme === option.value}
              className="vl-settings-theme"
              onClick={() => setTheme(option.value)}
            >
              <strong>{option.label}</strong>
              <span>{option.description}</span>
            </button>
          ))}
        </div>
        <p className="vl-settings-hint">Переключение применяется сразу и пока сохраняется локально только на этом устройстве.</p>
      </div>
      <div className="vl-settings-card">
        <h3>Поддержать проект</h3>
        <p>Если хочется помочь Velmora развиваться, можно отправить разовую сумму поддержки прямо из профиля.</p>
        <DonationDialogSlot />
      </div>
    </div>
  );
}
