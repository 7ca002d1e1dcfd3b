// "Безопасность": the password, two-factor authentication with its backup
// codes, and the account's signed-in sessions.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import QRCode from "qrcode";

import type { RouteCaller } from "../../../service/api/client";
import { PasswordInput } from "../../../ui/forms/PasswordInput";
import { useAuth } from "../../../service/session/authContext";
import {
  MessageLines,
  QR_OPTIONS,
  SESSIONS_LOADING_TEXT,
  SessionsStore,
  TwoFactorStore,
  changePassword,
  remainingCodesText,
  secondFactorInput,
  sessionAgent,
  sessionLine,
  sessionTitle,
} from "../security";
import type { ReloadUser } from "../flows";
import { BackupCodesDialog } from "./BackupCodesDialog";
import { Lines } from "./Lines";

function useStore<S>(store: { subscribe(l: () => void): () => void; snapshot(): S }): S {
  return useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.snapshot(),
  );
}

function PasswordBlock({ caller }: { caller: RouteCaller }) {
  const [form, setForm] = useState({ current: "", next: "", repeat: "" });
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<{ success?: string; error?: string }>({});
  const submit = async () => {
    setBusy(true);
    setLine({});
    const result = await changePassword(caller, form);
    setBusy(false);
    if (result.ok) {
      setForm({ current: "", next: "", repeat: "" });
      setLine({ success: result.message });
    } else setLine({ error: result.error });
  };
  const field = (key: keyof typeof form, label: string) => (
    <label className="vl-settings-field">
      <span>{label}</span>
      <PasswordInput name={`password-${key}`} value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );
  return (
    <div className="vl-settings-card" data-block="password">
      <h3>Смена пароля</h3>
      {field("current", "Текущий пароль")}
      {field("next", "Новый пароль")}
      {field("repeat", "Повторите пароль")}
      <button type="button" name="password-save" disabled={busy} onClick={submit}>
        {busy ? "Обновляем..." : "Обновить пароль"}
      </button>
      <Lines block="password" {...line} />
    </div>
  );
}

const QR_FAILED_TEXT = "Не удалось построить QR-код. Добавьте секрет вручную.";

function QrImage({ url }: { url: string }) {
  const [image, setImage] = useState<{ data: string } | { failed: true } | null>(null);
  useEffect(() => {
    let live = true;
    setImage(null);
    QRCode.toDataURL(url, QR_OPTIONS).then(
      (data) => live && setImage({ data }),
      () => live && setImage({ failed: true }),
    );
    return () => {
      live = false;
    };
  }, [url]);
  if (!image) return <p>Готовим QR</p>;
  if ("failed" in image) return <p className="vl-settings-error" data-qr="failed">{QR_FAILED_TEXT}</p>;
  return <img className="vl-settings-qr" src={image.data} width={QR_OPTIONS.width} alt="QR-код" />;
}

function SecondFactorForm({ prefix, codeLabel, button, onSubmit, busy }: { prefix: string; codeLabel: string; button: string; busy: boolean; onSubmit: (password: string, code: string) => Promise<boolean> }) {
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const submit = async () => {
    if (await onSubmit(password, code)) {
      setPassword("");
      setCode("");
    }
  };
  return (
    <>
      <label className="vl-settings-field">
        <span>Текущий пароль</span>
        <PasswordInput name={`${prefix}-password`} value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      <label className="vl-settings-field">
        <span>{codeLabel}</span>
        <input name={`${prefix}-code`} value={code} onChange={(e) => setCode(secondFactorInput(e.target.value))} />
      </label>
      <button type="button" name={`${prefix}-submit`} disabled={busy} onClick={submit}>
        {button}
      </button>
    </>
  );
}

function TwoFactorBlock({ store }: { store: TwoFactorStore }) {
  const { user } = useAuth();
  const state = useStore(store);
  // Session messages share this block's lines.
  const { success, error } = useStore(store.lines);
  const enabled = state.enabled ?? user?.two_factor_enabled === true;
  return (
    <div className="vl-settings-card" data-block="two-factor">
      <h3>Двухфакторная авторизация</h3>
      <p data-two-factor={enabled ? "on" : "off"}>{enabled ? "2FA включена" : "2FA выключена"}</p>
      {!enabled && !state.setup ? (
        <button type="button" name="two-factor-start" disabled={state.busy} onClick={() => void store.startSetup()}>
          {state.busy ? "Готовим..." : "Включить 2FA"}
        </button>
      ) : null}
      {!enabled && state.setup ? (
        <div className="vl-settings-setup">
          <div>
            <h4>QR-код</h4>
            <QrImage url={state.setup.provisioningUrl} />
            <p className="vl-settings-hint">Отсканируйте этот QR-код через Яндекс ID или другое совместимое TOTP-приложение для двухфакторной аутентификации.</p>
          </div>
          <div>
            <h4>Секрет</h4>
            <code data-secret>{state.setup.secret}</code>
            <p className="vl-settings-hint">Можно сканировать QR-код или добавить секрет вручную в Google Authenticator, 1Password и другие TOTP-приложения.</p>
          </div>
          <label className="vl-settings-field">
            <span>Код подтверждения</span>
            <input name="two-factor-code" inputMode="numeric" value={state.code} onChange={(e) => store.setCode(e.target.value)} />
          </label>
          <div className="vl-settings-actions">
            <button type="button" name="two-factor-cancel" onClick={() => store.cancelSetup()}>
              Отмена
            </button>
            <button type="button" name="two-factor-enable" className="vl-button-primary" disabled={state.busy} onClick={() => void store.enable()}>
              Подтвердить и включить
            </button>
          </div>
        </div>
      ) : null}
      {enabled ? (
        <>
          <h4>Backup codes</h4>
          <p>{remainingCodesText(user?.backup_codes_remaining)}</p>
          {state.backupCodes.length > 0 ? (
            <button type="button" name="backup-codes-open" onClick={() => store.openCodes()}>
              Открыть последние backup codes
            </button>
          ) : null}
          <SecondFactorForm
            prefix="regenerate"
            codeLabel="Код 2FA или backup code"
            button="Сгенерировать новые backup codes"
            busy={state.busy}
            onSubmit={(password, code) => store.regenerate(password, code)}
          />
          <h4>Отключение 2FA</h4>
          <p className="vl-settings-hint">Для отключения просим текущий пароль и одноразовый код.</p>
          <SecondFactorForm prefix="disable" codeLabel="Код 2FA" button="Отключить 2FA" busy={state.busy} onSubmit={(password, code) => store.disable(password, code)} />
        </>
      ) : null}
      <Lines block="two-factor" success={success} error={error} />
      {state.codesDialogOpen ? <BackupCodesDialog codes={state.backupCodes} onClose={() => store.closeCodes()} /> : null}
    </div>
  );
}

function SessionsBlock({ store }: { store: SessionsStore }) {
  const state = useStore(store);
  return (
    <div className="vl-settings-card" data-block="sessions">
      <h3>Активные сессии</h3>
      {state.loading && state.sessions.length === 0 ? <p>{SESSIONS_LOADING_TEXT}</p> : null}
      <ul className="vl-settings-sessions">
        {state.sessions.map((session) => (
          <li key={session.id} data-session={session.id} data-current={session.isCurrent ? "true" : "false"}>
            <strong>{sessionTitle(session)}</strong>
            <span>{sessionAgent(session)}</span>
            <small>{sessionLine(session)}</small>
            {!session.isCurrent ? (
              <button type="button" name="session-end" onClick={() => void store.end(session.id)}>
                Завершить
              </button>
            ) : null}
          </li>
        ))}
      </ul>
      <button type="button" name="sessions-end-others" onClick={() => void store.endOthers()}>
        Отключить все другие сессии
      </button>
    </div>
  );
}

export function SecurityTab({ caller, refreshMe }: { caller: RouteCaller; refreshMe: ReloadUser }) {
  const { user } = useAuth();
  const account = typeof user?.login === "string" ? user.login : "";
  const lines = useMemo(() => new MessageLines(), []);
  const twoFactor = useMemo(() => new TwoFactorStore(caller, refreshMe, account, lines), [caller, refreshMe, account, lines]);
  const sessions = useMemo(() => new SessionsStore(caller, lines), [caller, lines]);
  useEffect(() => {
    void sessions.load();
  }, [sessions]);
  return (
    <div className="vl-settings-body" data-tab="security">
      <PasswordBlock caller={caller} />
      <TwoFactorBlock store={twoFactor} />
      <SessionsBlock store={sessions} />
    </div>
  );
}
