// The success and fail pages a payment returns to: the order as the
// service confirms it.
import { useEffect, useState } from "react";
import { Link, useSearchParams } from "react-router-dom";

import { billingCaller } from "../api";
import { resultOrderId } from "../payment";
import { ORDER_NOT_FOUND_LINE, loadResultOrder, resultView, type ResultLoad, type ResultVariant } from "../result";
import { russianTime } from "./launch";
import "./billing.css";

export function ResultPage({ variant }: { variant: ResultVariant }) {
  const [query] = useSearchParams();
  const orderId = resultOrderId(query);
  const [load, setLoad] = useState<ResultLoad | null>(orderId ? null : { kind: "not_found" });

  useEffect(() => {
    if (!orderId) {
      setLoad({ kind: "not_found" });
      return;
    }
    let live = true;
    setLoad(null);
    void loadResultOrder(billingCaller, orderId).then((r) => live && setLoad(r));
    return () => {
      live = false;
    };
  }, [orderId]);

  if (!load) {
    return (
      <main className="vl-billing-page" data-screen="billing-result" data-variant={variant} data-state="loading">
        <section className="vl-billing-card">
          <h1>Проверяем операцию</h1>
          <p>Загружаем данные платежа</p>
          <p className="vl-settings-hint">Загружаем актуальные данные</p>
        </section>
      </main>
    );
  }
  const order = load.kind === "order" ? load.order : null;
  const view = resultView(variant, order, orderId, russianTime);
  return (
    <main className="vl-billing-page" data-screen="billing-result" data-variant={variant} data-state={order ? order.status : load.kind}>
      <section className="vl-billing-card">
        <h1 data-heading>{view.heading}</h1>
        {view.thanks ? <p data-thanks>{view.thanks}</p> : null}
        <p>{view.explanation}</p>
        {load.kind === "not_found" ? <p>{ORDER_NOT_FOUND_LINE}</p> : null}
        {load.kind === "error" ? <p className="vl-settings-error">{load.message}</p> : null}
        <p className="vl-billing-status" data-status-label>
          {view.statusLabel}
        </p>
        <dl className="vl-billing-fields">
          <dt>Операция</dt>
          <dd data-field="kind">{view.kindLabel}</dd>
          <dt>Сумма</dt>
          <dd data-field="amount">{view.amount}</dd>
          <dt>Order ID</dt>
          <dd data-field="order-id">{view.orderIdText}</dd>
          <dt>Подтверждено</dt>
          <dd data-field="paid-at">{view.paidAtText}</dd>
        </dl>
        <div className="vl-settings-actions">
          {view.primary.to !== view.payments.to || view.primary.label !== view.payments.label ? (
            <Link to={view.primary.to} data-link="primary">
              {view.primary.label}
            </Link>
          ) : null}
          <Link to={view.payments.to} data-link="payments">
            {view.payments.label}
          </Link>
        </div>
      </section>
    </main>
  );
}

export function SuccessPage() {
  return <ResultPage variant="success" />;
}

export function FailPage() {
  return <ResultPage variant="fail" />;
}
