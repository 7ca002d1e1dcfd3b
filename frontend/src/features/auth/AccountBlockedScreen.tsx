// Shown instead of any screen while the platform has blocked the account.
import { ACCOUNT_BLOCKED_TEXT } from "../../service/contract";

type Props = { reason?: string; onReset?: () => void };

export function AccountBlockedScreen({ reason, onReset }: Props) {
  return (
    <main className="vl-account-blocked" data-screen="account-blocked">
      <p className="vl-account-blocked-label">Ограничение доступа</p>
      <h1 className="vl-account-blocked-title">Аккаунт временно недоступен</h1>
      <p className="vl-account-blocked-text">
        Платформенная администрация ограничила доступ к этой учётной записи. Активная сессия остановлена, чтобы
        приложение не уходило в циклы переподключения.
      </p>
      <p className="vl-account-blocked-reason">{String(reason ?? "").trim() || ACCOUNT_BLOCKED_TEXT}</p>
      {onReset ? (
        <button type="button" className="vl-account-blocked-reset" onClick={onReset}>
          Скрыть экран и вернуться ко входу
        </button>
      ) : null}
    </main>
  );
}
