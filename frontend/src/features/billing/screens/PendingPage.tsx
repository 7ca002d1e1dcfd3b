// The page a desktop payment waits on: the order's status checked at once
// and every few seconds until the service confirms or fails it.
import { useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";

import { diagnostic } from "../../../platform/diagnostics";
import { billingCaller } from "../api";
import { PendingPaymentWatcher, isOrderId, pendingTexts, reopenPayment, storedCheckoutUrl, type PendingState } from "../payment";
import { appMode, launchDeps } from "./launch";
import "./billing.css";

export function PendingPage() {
  const { orderId: raw = "" } = useParams();
  const navigate = useNavigate();
  const orderId = isOrderId(raw.trim()) ? raw.trim() : null;
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const [watcher, setWatcher] = useState<PendingPaymentWatcher | null>(null);
  const [state, setState] = useState<PendingState | null>(null);
  // One watcher per order: it checks at once and then polls until it is stopped.
  useEffect(() => {
    const next = new PendingPaymentWatcher(orderId, {
      caller: billingCaller,
      log: diagnostic,
      navigate: (path, options) => navigateRef.current(path, options),
    });
    const unsubscribe = next.subscribe(() => setState(next.snapshot()));
    setWatcher(next);
    setState(next.snapshot());
    void next.start();
    return () => {
      unsubscribe();
      next.stop();
    };
  }, [orderId]);
  if (!watcher || !state) return null;

  const texts = pendingTexts(state);
  const canReopen = orderId ? storedCheckoutUrl(window.sessionStorage, orderId, appMode()) !== null : false;
  return (
    <main className="vl-billing-page" data-screen="billing-pending" data-phase={state.phase} data-checking={state.checking}>
      <section className="vl-billing-card">
        <h1 data-heading>{texts.heading}</h1>
        <p>{texts.explanation}</p>
        <p>После завершения вернитесь в приложение.</p>
        <p data-status-line>{texts.statusLine}</p>
        {texts.banner ? (
          <p className="vl-billing-banner" role="status">
            {texts.banner}
          </p>
        ) : null}
        {state.error ? (
          <p className="vl-settings-error" role="alert" data-line="error" data-block="pending">
            {state.error}
          </p>
        ) : null}
        <p>Заказ: {orderId ?? raw}</p>
        <p data-order-status>Статус заказа: {state.status}</p>
        <div className="vl-settings-actions">
          <button type="button" name="pending-check" disabled={state.checking} onClick={() => void watcher.checkNow("manual")}>
            Проверить статус
          </button>
          <button type="button" name="pending-returned" disabled={state.checking} onClick={() => void watcher.checkNow("returned")}>
            Я вернулся
          </button>
          {canReopen && orderId ? (
            <button type="button" name="pending-reopen" onClick={() => reopenPayment(orderId, launchDeps((path) => navigate(path)))}>
              Открыть оплату снова
            </button>
          ) : null}
          <button type="button" name="pending-back" onClick={() => navigate(-1)}>
            Вернуться назад
          </button>
        </div>
      </section>
    </main>
  );
}
