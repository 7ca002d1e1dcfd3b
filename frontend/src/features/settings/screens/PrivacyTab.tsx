// "Конфиденциальность": who may write and call (kept by the account) and the
// three flags kept on this device only.
import { useEffect, useState } from "react";

import type { RouteCaller } from "../../../service/api/client";
import { useAuth } from "../../../service/session/authContext";
import { savePrivacy, type ReloadUser } from "../flows";
import {
  callScopeOf,
  loadPrivacyExtras,
  messageScopeOf,
  type CallScope,
  type MessageScope,
  type PrivacyExtras,
  type ProfileUser,
} from "../profile";
import { Lines } from "./Lines";

function Choice<T extends string>({ name, value, options, onChange }: { name: string; value: T; options: Array<[T, string]>; onChange: (v: T) => void }) {
  return (
    <select name={name} value={value} onChange={(e) => onChange(e.target.value as T)}>
      {options.map(([v, label]) => (
        <option key={v} value={v}>
          {label}
        </option>
      ))}
    </select>
  );
}

export function PrivacyTab({ caller, refreshMe }: { caller: RouteCaller; refreshMe: ReloadUser }) {
  const { user: authUser } = useAuth();
  const user = (authUser ?? {}) as ProfileUser;
  const [messageScope, setMessageScope] = useState<MessageScope>(() => messageScopeOf(user.privacy_message_scope));
  const [callScope, setCallScope] = useState<CallScope>(() => callScopeOf(user.privacy_call_scope));
  const [extras, setExtras] = useState<PrivacyExtras>(() => loadPrivacyExtras(window.localStorage));
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<{ success?: string; error?: string }>({});

  useEffect(() => {
    setMessageScope(messageScopeOf(user.privacy_message_scope));
    setCallScope(callScopeOf(user.privacy_call_scope));
  }, [user.privacy_message_scope, user.privacy_call_scope]);

  const save = async () => {
    setBusy(true);
    setLine({});
    const result = await savePrivacy(caller, refreshMe, window.localStorage, user, { message: messageScope, call: callScope }, extras);
    setBusy(false);
    if (result) setLine(result.ok ? { success: result.message } : { error: result.error });
  };

  const cancel = () => {
    setMessageScope(messageScopeOf(user.privacy_message_scope));
    setCallScope(callScopeOf(user.privacy_call_scope));
    setExtras(loadPrivacyExtras(window.localStorage));
    setLine({});
  };

  return (
    <div className="vl-settings-body" data-tab="privacy">
      <div className="vl-settings-card">
        <h3>Правила общения</h3>
        <p className="vl-settings-hint">Эти параметры уже поддерживаются аккаунтом и применяются на всех ваших устройствах после сохранения.</p>
        <label className="vl-settings-field">
          <span>Кто может писать мне</span>
          <small>Применяется ко всем личным сообщениям.</small>
          <Choice name="message_scope" value={messageScope} onChange={setMessageScope} options={[["all", "Все пользователи"], ["friends", "Только друзья"]]} />
        </label>
        <label className="vl-settings-field">
          <span>Кто может звонить мне</span>
          <small>Ограничение для входящих звонков</small>
          <Choice
            name="call_scope"
            value={callScope}
            onChange={setCallScope}
            options={[["all", "Все пользователи"], ["friends", "Только друзья"], ["none", "Никто"]]}
          />
        </label>
      </div>
      <div className="vl-settings-card">
        <h3>Видимость и доступ</h3>
        <p className="vl-settings-hint">Раздел пока не работает.</p>
        <label className="vl-settings-field">
          <span>Приглашения в друзья</span>
          <Choice
            name="friend_invites"
            value={extras.friendInvitesScope}
            onChange={(v) => setExtras({ ...extras, friendInvitesScope: v })}
            options={[["all", "Все пользователи"], ["mutuals", "Только через общие связи"]]}
          />
        </label>
        <label className="vl-settings-field">
          <span>Видимость профиля</span>
          <Choice
            name="profile_visibility"
            value={extras.profileVisibility}
            onChange={(v) => setExtras({ ...extras, profileVisibility: v })}
            options={[["all", "Все пользователи"], ["friends", "Только друзья"]]}
          />
        </label>
        <label className="vl-settings-toggle">
          <input
            type="checkbox"
            name="activity_visible"
            checked={extras.activityVisible}
            onChange={(e) => setExtras({ ...extras, activityVisible: e.target.checked })}
          />
          <span>Показывать статус активности</span>
          <small>Пока это локальный флаг интерфейса. Частично не работает.</small>
          <em>{extras.activityVisible ? "Включено" : "Скрыто"}</em>
        </label>
      </div>
      <div className="vl-settings-actions">
        <button type="button" name="privacy-cancel" onClick={cancel}>
          Отмена
        </button>
        <button type="button" name="privacy-save" className="vl-button-primary" disabled={busy} onClick={save}>
          {busy ? "Сохраняем..." : "Сохранить"}
        </button>
      </div>
      <Lines block="privacy" {...line} />
    </div>
  );
}
