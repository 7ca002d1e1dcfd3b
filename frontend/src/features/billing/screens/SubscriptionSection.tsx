// "Подписка" of the server settings window: the server's plan and status,
// the plan cards with the payment of a paid plan, and the donation.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";

import { LegalDocumentRefs } from "../../../ui/legal/legalDocuments";
import { billingCaller } from "../api";
import {
  OFFER_NOT_ACCEPTED_TEXT,
  PLANS,
  SUBSCRIPTION_STATUS_LABELS,
  planInfo,
  priceParts,
  subscriptionStatusNote,
  type PlanInfo,
  type ServerSubscription,
} from "../billing";
import { loadServerSubscription, submitPlanOrder } from "../flows";
import { DonationDialog } from "./DonationDialog";
import { launchDeps, offerContext, russianTime } from "./launch";
import "./billing.css";

function Price({ plan }: { plan: PlanInfo }) {
  const { amount, period } = priceParts(plan.price);
  return (
    <span className="vl-billing-price">
      {amount}
      {period ? <small>{period}</small> : null}
    </span>
  );
}

function PlanConfirm({ plan, serverId, onBusy, onClose }: { plan: PlanInfo; serverId: string; onBusy: (busy: boolean) => void; onClose: () => void }) {
  const navigate = useNavigate();
  const [consent, setConsent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const pay = async () => {
    if (!consent) {
      setError(OFFER_NOT_ACCEPTED_TEXT);
      return;
    }
    setBusy(true);
    onBusy(true);
    setError("");
    const result = await submitPlanOrder(billingCaller, plan, serverId, consent, offerContext(), launchDeps((path) => navigate(path)));
    setBusy(false);
    onBusy(false);
    if (result.ok) onClose();
    else setError(result.error);
  };
  return (
    <div className="vl-settings-modal" role="dialog" aria-modal="true" aria-labelledby="vl-plan-title" data-dialog="plan-confirm">
      <div className="vl-settings-modal-card vl-billing-dialog">
        <h2 id="vl-plan-title">Подтверждение оплаты</h2>
        <p>Вы оформляете тариф {plan.title} для этого сервера.</p>
        <dl className="vl-billing-fields">
          <dt>Тариф</dt>
          <dd>{plan.title}</dd>
          <dt>Стоимость</dt>
          <dd>
            <Price plan={plan} />
          </dd>
          <dt>Участники</dt>
          <dd>{plan.members}</dd>
          <dt>Трансляции</dt>
          <dd>{plan.streams}</dd>
        </dl>
        <label className="vl-settings-check">
          <input type="checkbox" name="plan-consent" checked={consent} disabled={busy} onChange={(e) => setConsent(e.target.checked)} />
          <span>
            Нажимая кнопку "Оплатить", я принимаю условия{" "}
            <a href={LegalDocumentRefs.OFFER.url} target="_blank" rel="noopener noreferrer">
              Публичной оферты
            </a>
            .
          </span>
        </label>
        {error ? (
          <p className="vl-settings-error" role="alert" data-line="error" data-block="plan">
            {error}
          </p>
        ) : null}
        <div className="vl-settings-actions">
          <button type="button" name="plan-cancel" disabled={busy} onClick={onClose}>
            Отмена
          </button>
          <button type="button" name="plan-pay" className="vl-button-primary" disabled={!consent || busy} onClick={pay}>
            {busy ? "Переходим к оплате…" : "Оплатить"}
          </button>
        </div>
      </div>
    </div>
  );
}

export function SubscriptionSection({ serverId }: { serverId: string }) {
  const [state, setState] = useState<{ loading: boolean; error: string; subscription: ServerSubscription | null }>({ loading: true, error: "", subscription: null });
  const [choosing, setChoosing] = useState<PlanInfo | null>(null);
  const [ordering, setOrdering] = useState(false);
  const cards = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    setState({ loading: true, error: "", subscription: null });
    void loadServerSubscription(billingCaller, serverId).then(
      (r) => live && setState(r.ok ? { loading: false, error: "", subscription: r.subscription } : { loading: false, error: r.error, subscription: null }),
    );
    return () => {
      live = false;
    };
  }, [serverId]);

  if (state.loading) return <p>Загрузка…</p>;
  if (!state.subscription) return <p className="vl-settings-error">{state.error}</p>;
  const sub = state.subscription;
  const plan = planInfo(sub.plan);
  const paid = plan.key !== "free";
  const note = subscriptionStatusNote(sub.status);
  const expired = sub.status === "expired";
  // A lapsed or cancelled plan can be paid again, not only swapped for another.
  const renewable = expired || sub.status === "canceled" || sub.status === "cancelled";
  return (
    <div className="vl-settings-body" data-section="subscription" data-plan={plan.key} data-status={sub.status}>
      <div className="vl-settings-card">
        <h3>Подписка</h3>
        <span className="vl-settings-hint">Активный тариф</span>
        <strong>
          {plan.title} <Price plan={plan} />
        </strong>
        <p>Опции применяются к голосу, стримам и вместимости сервера.</p>
        {paid ? <span className="vl-billing-status">{SUBSCRIPTION_STATUS_LABELS[sub.status] ?? sub.status}</span> : null}
        <dl className="vl-billing-fields">
          <dt>Оплачено до</dt>
          <dd>{sub.endsAt ? russianTime(sub.endsAt) : "Без даты окончания"}</dd>
          <dt>Статус сервера</dt>
          <dd>
            <strong>{note.title}</strong> {note.note}
          </dd>
        </dl>
      </div>
      <div className="vl-settings-card">
        <h3>Что входит сейчас</h3>
        <ul className="vl-billing-list">
          {[plan.members, plan.streams, plan.voice, plan.files].map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
        <button type="button" name="plans-scroll" onClick={() => cards.current?.scrollIntoView({ behavior: "smooth" })}>
          {paid ? "Продлить или сменить тариф" : "Выбрать тариф"}
        </button>
      </div>
      <div className="vl-billing-plans" ref={cards}>
        {PLANS.map((p) => (
          <div key={p.key} className="vl-settings-card" data-plan-card={p.key}>
            <span className="vl-settings-badge">{p.badge}</span>
            <strong>{p.title}</strong>
            <Price plan={p} />
            <ul className="vl-billing-list">
              {[p.members, p.streams, p.voice, p.files].map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ul>
            {p.code && p.key === plan.key ? <span className="vl-billing-status">Активный тариф</span> : null}
            {p.code && (p.key !== plan.key || renewable) ? (
              <button type="button" name={`plan-choose-${p.key}`} disabled={choosing !== null} onClick={() => setChoosing(p)}>
                {ordering && choosing?.key === p.key ? "Переходим к оплате…" : "Выбрать тариф"}
              </button>
            ) : null}
          </div>
        ))}
      </div>
      <div className="vl-settings-card">
        <p>Если захочется, можно отдельно поддержать Velmora разовым платежом.</p>
        <DonationDialog />
      </div>
      <p className={expired ? "vl-billing-banner vl-settings-error" : "vl-settings-hint"} role={expired ? "alert" : undefined}>
        Если подписка истекла, сервер ограничивается: новые участники не могут присоединиться, приглашения не работают. Владелец сохраняет доступ к управлению подпиской.
      </p>
      {choosing ? <PlanConfirm plan={choosing} serverId={serverId} onBusy={setOrdering} onClose={() => setChoosing(null)} /> : null}
    </div>
  );
}
