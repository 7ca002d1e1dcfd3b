// The stand-in service's payments: donation and server plan orders, their
// status (scripted by tests: by default two "pending" answers, then "paid"),
// the donation history, subscriptions, and a payment page of its own that
// the orders' payment URLs point at.
import { randomUUID } from "node:crypto";

import { serviceError } from "../records.mjs";

export const PAYMENT_PAGE_PREFIX = "/pay/";
const PLAN_PRICES = { pro_server_monthly: 79900, platinum_server_monthly: 299000 };
const DEFAULT_STATUS_SCRIPT = ["pending", "pending", "paid"];

// The payment records live beside the rest of the service state and are
// dropped with it.
function billingOf(state) {
  if (!state.billing) {
    state.billing = {
      orders: new Map(), // id -> order
      statusScript: [...DEFAULT_STATUS_SCRIPT],
      // Overrides the payment URL of new orders (tests of refused schemes).
      paymentUrl: null,
      donations: [], // extra history entries
      subscriptions: new Map(), // serverId -> {plan, status, ends_at}
      failHistory: null, // status to fail the history with
    };
  }
  return state.billing;
}

// {statusScript?, paymentUrl?, history?, subscriptions?, failHistory?}
export function controlBilling(state, body) {
  const billing = billingOf(state);
  if (Array.isArray(body?.statusScript)) billing.statusScript = body.statusScript.map(String);
  if (body?.paymentUrl !== undefined) billing.paymentUrl = body.paymentUrl;
  if (Array.isArray(body?.history)) billing.donations = body.history;
  if (body?.subscriptions && typeof body.subscriptions === "object") {
    for (const [serverId, sub] of Object.entries(body.subscriptions)) billing.subscriptions.set(serverId, sub);
  }
  if (body?.failHistory !== undefined) billing.failHistory = body.failHistory;
  return { status: 200, body: { orders: [...billing.orders.values()] } };
}

function newOrder(state, user, req, fields) {
  const billing = billingOf(state);
  const id = randomUUID();
  const origin = `http://${req.headers.host ?? "127.0.0.1"}`;
  const order = {
    orderId: id,
    userId: user.id,
    status: "awaiting_payment",
    currency: "RUB",
    createdAt: new Date(state.clock()).toISOString(),
    paidAt: null,
    checks: 0,
    script: [...billing.statusScript],
    ...fields,
  };
  billing.orders.set(id, order);
  return { status: 201, body: { orderId: id, paymentUrl: billing.paymentUrl ?? `${origin}${PAYMENT_PAGE_PREFIX}${id}` } };
}

function visibleOrder(order) {
  const { userId: _owner, checks: _checks, script: _script, message: _message, ...rest } = order;
  return rest;
}

function ownOrder(state, req) {
  const { user, error } = state.userOfAccessToken(req.headers.authorization);
  if (error) return { error };
  const order = billingOf(state).orders.get(req.params.id);
  if (!order || order.userId !== user.id) return { error: serviceError(404, "not_found", "order not found") };
  return { order };
}

const offerAccepted = (body) => body?.offerAccepted === true && typeof body?.offerDocumentVersion === "string";

export const billingRoutes = {
  billingDonationCreate(state, req) {
    const { user, error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const body = req.body ?? {};
    if (!offerAccepted(body)) return serviceError(400, "offer_not_accepted", "offer must be accepted");
    let amountMinor = Number(body.amountMinor);
    if (body.amountMinor === undefined) {
      const rubles = Number(String(body.amountRubles ?? "").replace(",", "."));
      amountMinor = Math.round(rubles * 100);
    }
    if (!Number.isFinite(amountMinor) || amountMinor < 1000 || amountMinor > 100_000_000) return serviceError(400, "bad_request", "amount out of range");
    return newOrder(state, user, req, { orderType: "support_project", targetType: null, targetId: null, amountMinor, message: String(body.message ?? "") });
  },

  billingOrderCreate(state, req) {
    const { user, error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const body = req.body ?? {};
    if (!offerAccepted(body)) return serviceError(400, "offer_not_accepted", "offer must be accepted");
    const amountMinor = PLAN_PRICES[body.planCode];
    if (!amountMinor || body.targetType !== "server" || !body.targetId) return serviceError(400, "bad_request", "unknown plan");
    return newOrder(state, user, req, { orderType: "subscription", targetType: "server", targetId: String(body.targetId), amountMinor, planCode: body.planCode });
  },

  billingOrder(state, req) {
    const { order, error } = ownOrder(state, req);
    return error ?? { status: 200, body: visibleOrder(order) };
  },

  // Each check takes the next scripted status; the last one stays.
  billingOrderStatus(state, req) {
    const { order, error } = ownOrder(state, req);
    if (error) return error;
    const next = order.script[Math.min(order.checks, order.script.length - 1)] ?? order.status;
    order.checks += 1;
    order.status = next;
    if (next === "paid" && !order.paidAt) order.paidAt = new Date(state.clock()).toISOString();
    return { status: 200, body: { status: next } };
  },

  billingDonationHistory(state, req) {
    const { user, error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const billing = billingOf(state);
    if (billing.failHistory) return serviceError(Number(billing.failHistory), "unavailable", "history is unavailable");
    const own = [...billing.orders.values()]
      .filter((o) => o.userId === user.id && o.orderType === "support_project")
      .map((o) => ({ orderId: o.orderId, amountMinor: o.amountMinor, currency: o.currency, status: o.status, createdAt: o.createdAt, paidAt: o.paidAt, message: o.message }));
    return { status: 200, body: [...billing.donations, ...own] };
  },

  serverSubscription(state, req) {
    const { error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const sub = billingOf(state).subscriptions.get(req.params.id);
    return { status: 200, body: sub ? { server_id: req.params.id, ...sub } : { server_id: req.params.id, plan: "free", status: "active" } };
  },

  usersMeSubscriptions(state, req) {
    const { error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const list = [...billingOf(state).subscriptions.entries()].map(([serverId, sub]) => ({ server_id: serverId, server_name: `Server ${serverId}`, ...sub }));
    return { status: 200, body: list };
  },
};

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// The provider's page of an order: what is being paid, nothing more (the
// status script decides the outcome).
export function servePaymentPage(state, res, url) {
  const id = decodeURIComponent(url.pathname.slice(PAYMENT_PAGE_PREFIX.length));
  const order = billingOf(state).orders.get(id);
  res.writeHead(order ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
  res.end(
    `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>Оплата</title></head>` +
      `<body data-payment-page="${order ? escapeHtml(id) : ""}"><h1>Тестовая оплата</h1>` +
      (order ? `<p>Заказ ${escapeHtml(id)}: ${(order.amountMinor / 100).toFixed(2)} ${escapeHtml(order.currency)}</p>` : "<p>Заказ не найден</p>") +
      `</body></html>`,
  );
}
