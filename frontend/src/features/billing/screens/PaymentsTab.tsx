// "Платежи и подписки": donation, the paid server subscriptions, the status
// labels and the donation history with the repeat of an expired payment.
import { useEffect, useState } from "react";
import { Link, useNavigate } from "react-router-dom";

import { billingCaller } from "../api";
import {
  HISTORY_PAGE,
  PAYMENT_STATUS_LABELS,
  SUBSCRIPTION_STATUS_LABELS,
  orderAmountText,
  planInfo,
  shownHistory,
  type DonationEntry,
  type MySubscription,
} from "../billing";
import { loadDonationHistory, loadMySubscriptions, repeatDonation } from "../flows";
import { billingRoutes } from "../routes";
import { DonationDialog } from "./DonationDialog";
import { launchDeps, offerContext, russianTime } from "./launch";
import "./billing.css";

type Load<T> = { loading: true } | { loading: false; error: string; value: T };

function Subscriptions() {
  const [state, setState] = useState<Load<MySubscription[]>>({ loading: true });
  useEffect(() => {
    let live = true;
    void loadMySubscriptions(billingCaller).then((r) => live && setState(r.ok ? { loading: false, error: "", value: r.list } : { loading: false, error: r.error, value: [] }));
    return () => {
      live = false;
    };
  }, []);
  if (state.loading) return <p>Загружаем подписки...</p>;
  if (state.error) return <p className="vl-settings-error" data-line="error" data-block="subscriptions">{state.error}</p>;
  if (state.value.length === 0) return <p data-empty="subscriptions">Активных подписок пока нет</p>;
  return (
    <ul className="vl-billing-list">
      {state.value.map((sub) => (
        <li key={sub.serverId} className="vl-billing-entry" data-subscription={sub.serverId}>
          <strong>{sub.serverName}</strong>
          <span className="vl-billing-status">{SUBSCRIPTION_STATUS_LABELS[sub.status] ?? sub.status}</span>
          <span>План: {planInfo(sub.plan).title.toUpperCase()}</span>
          <span>
            Запущена: {russianTime(sub.startedAt)}
            {sub.endsAt ? ` · Окончание: ${russianTime(sub.endsAt)}` : ""}
          </span>
          <Link to={billingRoutes.serverSubscription(sub.serverId)}>Управлять</Link>
        </li>
      ))}
    </ul>
  );
}

function HistoryEntry({ entry }: { entry: DonationEntry }) {
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const repeat = async () => {
    setBusy(true);
    setError("");
    const result = await repeatDonation(billingCaller, entry, offerContext(), launchDeps((path) => navigate(path)));
    setBusy(false);
    if (!result.ok) setError(result.error);
  };
  return (
    <li className="vl-billing-entry" data-history={entry.orderId} data-status={entry.status}>
      <strong>Поддержка проекта</strong>
      <span className="vl-billing-status">{PAYMENT_STATUS_LABELS[entry.status]}</span>
      <span>
        Создано: {russianTime(entry.createdAt)}
        {entry.paidAt ? ` · Подтверждено: ${russianTime(entry.paidAt)}` : ""}
      </span>
      <span>{orderAmountText(entry.amountMinor, entry.currency)}</span>
      {entry.message ? <span>{entry.message}</span> : null}
      {entry.status === "expired" ? (
        <>
          <span>Подтверждение оплаты не поступило вовремя. Можно запустить платёж заново.</span>
          <button type="button" name="history-repeat" disabled={busy} onClick={repeat}>
            {busy ? "Готовим оплату..." : "Поддержать"}
          </button>
          {error ? <span className="vl-settings-error">{error}</span> : null}
        </>
      ) : null}
    </li>
  );
}

function History() {
  const [state, setState] = useState<Load<DonationEntry[]>>({ loading: true });
  const [shown, setShown] = useState(HISTORY_PAGE);
  useEffect(() => {
    let live = true;
    void loadDonationHistory(billingCaller).then((r) => {
      if (!live) return;
      setShown(HISTORY_PAGE);
      setState(r.ok ? { loading: false, error: "", value: r.entries } : { loading: false, error: r.error, value: [] });
    });
    return () => {
      live = false;
    };
  }, []);
  if (state.loading) return <p>Загружаем историю платежей...</p>;
  if (state.error) return <p className="vl-settings-error" data-line="error" data-block="history">{state.error}</p>;
  if (state.value.length === 0) return <p data-empty="history">Платежей пока нет</p>;
  const { items, more } = shownHistory(state.value, shown);
  return (
    <>
      <ul className="vl-billing-list">
        {items.map((entry) => (
          <HistoryEntry key={entry.orderId} entry={entry} />
        ))}
      </ul>
      {more > 0 ? (
        <button type="button" name="history-more" onClick={() => setShown(shown + HISTORY_PAGE)}>
          Показать еще <span className="vl-settings-badge">+{more}</span>
        </button>
      ) : null}
    </>
  );
}

export function PaymentsTab() {
  return (
    <div className="vl-settings-body" data-tab="subs">
      <div className="vl-settings-card">
        <h3>Поддержать проект</h3>
        <DonationDialog />
      </div>
      <div className="vl-settings-card">
        <h3>Подписки серверов</h3>
        <Subscriptions />
      </div>
      <div className="vl-settings-card">
        <h3>Платёжный профиль</h3>
        <ul className="vl-billing-list">
          {Object.entries(PAYMENT_STATUS_LABELS).map(([status, label]) => (
            <li key={status}>{label}</li>
          ))}
        </ul>
        <p className="vl-settings-hint">Автопродление пока недоступно: каждый платёж подтверждается отдельно.</p>
      </div>
      <div className="vl-settings-card">
        <h3>История платежей</h3>
        <History />
      </div>
    </div>
  );
}
