import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../service/api/errors";
import { callerByMethod } from "../../service/sentPaths";
import {
  AMOUNT_RANGE_TEXT,
  PAYMENT_STATUS_LABELS,
  donationAmountError,
  donationBody,
  donationStatus,
  orderAmountText,
  orderKindLabel,
  orderPhase,
  parseMySubscriptions,
  parseServerSubscription,
  planInfo,
  priceParts,
  shownHistory } from "./billing";
import {
  PENDING_POLL_MS,
  PendingPaymentWatcher,
  isPaymentUrlAllowed,
  launchPayment,
  pendingTexts,
  reopenPayment,
  resultOrderId,
  type LaunchDeps } from "./payment";
import { loadResultOrder, resultView } from "./result";

const ORDER = "0f8b1c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";

describe("plans and prices", () => {
  it.each([
    ["799 р / мес", { amount: "799 ₽", period: "/мес" }],
    ["2990 р / мес", { amount: "2990 ₽", period: "/мес" }],
    ["50 р", { amount: "50 ₽", period: "" }],
    ["Бесплатно", { amount: "Бесплатно", period: "" }],
  ])("%s", (price, parts) => {
    expect(priceParts(price)).toEqual(parts);
  });

  it("reads plans by substring and subscriptions with their fallbacks", () => {
    expect(planInfo("PLATINUM_server").code).toBe("platinum_server_monthly");
    expect(planInfo("Pro").title).toBe("Pro");
    expect(planInfo(undefined).key).toBe("free");
    expect(parseServerSubscription({ tier: "pro", expires_at: "2027-01-01" })).toEqual({ plan: "pro", status: "active", endsAt: "2027-01-01" });
    expect(parseMySubscriptions([{ server_id: "s", plan: "free" }, { server_id: "t", plan: "pro", status: "active" }]).map((s) => s.serverId)).toEqual(["t"]);
  });
});

describe("orders", () => {
  it.each([
    ["paid", "paid"], ["failed", "failed"], ["cancelled", "failed"], ["canceled", "failed"], ["expired", "failed"],
    ["awaiting_payment", "still_pending"], ["pending", "still_pending"], [undefined, "still_pending"],
  ])("phase of %s", (status, phase) => {
    expect(orderPhase(status)).toBe(phase);
  });

  it.each([
    ["support_project", "", 100, "Поддержка проекта"],
    ["subscription", "server", 299000, "Подписка сервера Platinum"],
    ["subscription", "server", 79900, "Подписка сервера Pro"],
    ["subscription", "server", 79899, "Подписка сервера"],
    ["subscription", "user", 79900, "Платёж"],
  ])("kind %s/%s %d", (orderType, targetType, amountMinor, label) => {
    expect(orderKindLabel({ orderType, targetType, amountMinor })).toBe(label);
  });

  it("amounts and history statuses", () => {
    expect(orderAmountText(79900, "RUB")).toBe("799 ₽");
    expect(orderAmountText(1050, "USD")).toBe("10,5 USD");
    expect(["paid", "expired", "awaiting_payment", "failed", "refunded"].map(donationStatus)).toEqual(["paid", "expired", "pending", "failed", "pending"]);
    expect(PAYMENT_STATUS_LABELS.refunded).toBe("Возврат");
    const seven = [1, 2, 3, 4, 5, 6, 7];
    expect(shownHistory(seven, 5)).toEqual({ items: [1, 2, 3, 4, 5], more: 2 });
  });
});

describe("donation amount", () => {
  it.each([
    ["10,5", null], ["10", null], ["1000000", null], ["9", AMOUNT_RANGE_TEXT], ["1000001", AMOUNT_RANGE_TEXT],
    ["", AMOUNT_RANGE_TEXT], ["1.2.3", "Введите корректную сумму."], [".", "Введите корректную сумму."],
  ])("%j", (amount, error) => {
    expect(donationAmountError(amount)).toBe(error);
  });

  it("sends the typed text and needs the offer", () => {
    const context = { offerDocumentUrl: "https://x/offer", deviceKind: "desktop" };
    expect(AMOUNT_RANGE_TEXT).toBe(`Сумма поддержки может быть от 10 до ${(1000000).toLocaleString("ru-RU")} ₽.`);
    expect(donationBody({ amount: "10,5", message: " спасибо ", offerAccepted: false }, context)).toEqual({ ok: false, error: "Подтвердите принятие оферты." });
    const sent = donationBody({ amount: " 10,5 ", message: " спасибо ", offerAccepted: true }, context);
    expect(sent.ok && sent.body).toMatchObject({ amountRubles: "10,5", message: "спасибо", offerDocumentVersion: "offer-v1" });
  });
});

function launchDeps(overrides: Partial<LaunchDeps> = {}) {
  const store = new Map<string, string>();
  const deps: LaunchDeps = {
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    log: vi.fn(),
    deviceKind: "desktop",
    isDesktop: true,
    mode: "production",
    openExternal: vi.fn(),
    openWindow: vi.fn(),
    navigate: vi.fn(),
    replaceLocation: vi.fn(),
    ...overrides,
  };
  return { deps, store };
}

describe("payment launch", () => {
  it.each([
    ["https://pay.example/x", "production", true],
    ["http://pay.example/x", "production", false],
    ["http://127.0.0.1:9/x", "development", true],
    ["javascript:alert(1)", "development", false],
    ["/relative", "production", false],
    [42, "production", false],
  ])("url %j in %s", (url, mode, allowed) => {
    expect(isPaymentUrlAllowed(url, mode)).toBe(allowed);
  });

  it("desktop: remembers the URL, opens it outside and goes to the pending page", () => {
    const { deps, store } = launchDeps();
    expect(launchPayment({ orderId: ORDER, paymentUrl: "https://pay.example/x" }, deps)).toBe(true);
    expect(store.get(`vl:billing:checkout:${ORDER}`)).toBe("https://pay.example/x");
    expect(deps.openExternal).toHaveBeenCalledWith("https://pay.example/x");
    expect(deps.navigate).toHaveBeenCalledWith(`/billing/pending/${ORDER}`);
    expect(deps.log).toHaveBeenCalledWith("info", "billing-launch", "payment launch started", { orderId: ORDER, deviceKind: "desktop" });
  });

  it("browser replaces the location; an unsafe URL opens nothing", () => {
    const browser = launchDeps({ isDesktop: false });
    launchPayment({ orderId: ORDER, paymentUrl: "https://pay.example/x" }, browser.deps);
    expect(browser.deps.replaceLocation).toHaveBeenCalledWith("https://pay.example/x");
    const bad = launchDeps();
    expect(launchPayment({ orderId: ORDER, paymentUrl: "file:///etc/passwd" }, bad.deps)).toBe(false);
    expect(bad.store.size).toBe(0);
    expect(bad.deps.openExternal).not.toHaveBeenCalled();
    expect(bad.deps.navigate).not.toHaveBeenCalled();
  });

  it("reopens only a safe remembered URL", () => {
    const { deps, store } = launchDeps({ isDesktop: false });
    store.set(`vl:billing:checkout:${ORDER}`, "javascript:alert(1)");
    expect(reopenPayment(ORDER, deps)).toBe(false);
    store.set(`vl:billing:checkout:${ORDER}`, "https://pay.example/x");
    expect(reopenPayment(ORDER, deps)).toBe(true);
    expect(deps.openWindow).toHaveBeenCalledWith("https://pay.example/x");
  });

  it.each([
    [`Shp_order_id=${ORDER}&orderId=x`, ORDER],
    [`shp_order_id=${ORDER}`, ORDER],
    [`orderId=${ORDER}`, ORDER],
    ["orderId=123", null],
    ["", null],
  ])("order id of %j", (query, id) => {
    expect(resultOrderId(new URLSearchParams(query))).toBe(id);
  });
});

describe("result page", () => {
  const time = (iso: string) => `t(${iso})`;

  it("without an order id shows not found and sends nothing", async () => {
    const caller = callerByMethod({ get: vi.fn() });
    expect(await loadResultOrder(caller, resultOrderId(new URLSearchParams("")))).toEqual({ kind: "not_found" });
    expect(caller.get).not.toHaveBeenCalled();
    expect(resultView("success", null, null, time)).toMatchObject({ heading: "Платёж не найден", primary: { label: "Мои платежи" } });
    expect(resultView("fail", null, null, time).heading).toBe("Операция не найдена");
  });

  it("403 and 404 read as not found", async () => {
    for (const status of [403, 404]) {
      const caller = callerByMethod({ get: vi.fn(async () => { throw new ApiError("x", { status, rawMessage: "x" }); }) });
      expect(await loadResultOrder(caller, ORDER)).toEqual({ kind: "not_found" });
    }
  });

  it.each([
    ["success", "paid", "Платёж подтверждён", "Подтверждён"],
    ["fail", "paid", "Платёж подтверждён", "Подтверждён"],
    ["success", "awaiting_payment", "Платёж обрабатывается", "Ожидает подтверждения"],
    ["fail", "pending", "Платёж не завершён", "Не завершён"],
    ["success", "cancelled", "Платёж не завершён", "Отменён"],
    ["fail", "canceled", "Платёж не завершён", "Отменён"],
    ["success", "weird", "Платёж обрабатывается", "weird"],
  ] as const)("%s page with %s", (variant, status, heading, label) => {
    const order = { orderType: "subscription", targetType: "server", targetId: "s1", amountMinor: 79900, currency: "RUB", status, paidAt: "2026-01-01" };
    const view = resultView(variant, order, ORDER, time);
    expect([view.heading, view.statusLabel, view.kindLabel]).toEqual([heading, label, "Подписка сервера Pro"]);
    expect(view.primary.to).toBe("/hub/s1/settings/subscription");
  });
});

describe("pending page", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function watcher(statuses: Array<string | Error>) {
    const get = vi.fn(async () => {
      const next = statuses.shift() ?? "awaiting_payment";
      if (next instanceof Error) throw next;
      return { status: next };
    });
    const navigate = vi.fn();
    const log = vi.fn();
    return { w: new PendingPaymentWatcher(ORDER, { caller: callerByMethod({ get }), navigate, log }), get, navigate, log };
  }

  it("polls every 3000 ms while pending and opens the success page when paid", async () => {
    const { w, get, navigate } = watcher(["awaiting_payment", "pending", "paid"]);
    await w.start();
    expect(get).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(PENDING_POLL_MS - 1);
    expect(get).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(get).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(PENDING_POLL_MS);
    expect(navigate).toHaveBeenCalledWith(`/billing/success?orderId=${ORDER}`, { replace: true });
    await vi.advanceTimersByTimeAsync(PENDING_POLL_MS * 3);
    expect(get).toHaveBeenCalledTimes(3);
  });

  it("a failed check keeps the phase and shows the line; failed orders open the fail page", async () => {
    const { w, navigate, log } = watcher([new Error(""), "expired"]);
    await w.start();
    expect(w.snapshot()).toMatchObject({ phase: "still_pending", error: "Не удалось проверить статус оплаты." });
    expect(log).toHaveBeenCalledWith("warn", "billing-pending", "status check request failed", expect.anything());
    await w.checkNow("manual");
    expect(navigate).toHaveBeenCalledWith(`/billing/fail?orderId=${ORDER}`, { replace: true });
  });

  it("texts follow the last check's source; stop ends the polling", async () => {
    const { w, get } = watcher([]);
    await w.start();
    expect(pendingTexts(w.snapshot()).statusLine).toMatch(/^Ждём callback/);
    await w.checkNow("returned");
    expect(pendingTexts(w.snapshot())).toMatchObject({ heading: "Открыли страницу оплаты", statusLine: expect.stringMatching(/^Оплата пока не подтверждена/) });
    w.stop();
    await vi.advanceTimersByTimeAsync(PENDING_POLL_MS * 2);
    expect(get).toHaveBeenCalledTimes(2);
  });

  it("without an order id fails at once", async () => {
    const get = vi.fn();
    const w = new PendingPaymentWatcher(null, { caller: callerByMethod({ get }), navigate: vi.fn(), log: vi.fn() });
    await w.start();
    expect(w.snapshot().error).toBe("Не удалось определить заказ для проверки оплаты.");
    expect(get).not.toHaveBeenCalled();
  });
});
