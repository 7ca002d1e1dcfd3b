import type { RouteCaller } from "../../service/api/client";
import { billingRoutes, checkoutKey } from "./routes";
import { orderPhase, type OrderPhase } from "./billing";

// Launch of a payment on the provider's page and the checks of its order.

export type DiagnosticLevel = "debug" | "info" | "warn" | "error";
export type Diagnostic = (level: DiagnosticLevel, scope: string, message: string, data?: unknown) => void;

export interface SessionStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface LaunchDeps {
  storage: SessionStore;
  log: Diagnostic;
  deviceKind: string;
  isDesktop: boolean;
  // "development" also accepts plain http payment pages (a local test provider).
  mode: string;
  openExternal(url: string): void | Promise<void>;
  openWindow(url: string): void;
  navigate(path: string): void;
  replaceLocation(url: string): void;
}

// Only the provider's https page is opened; anything else coming from the
// service or from session storage (another scheme, a relative path) is
// refused so that it cannot steer the page or the system browser.
export function isPaymentUrlAllowed(url: unknown, mode: string): url is string {
  if (typeof url !== "string" || !url.trim()) return false;
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return false;
  }
  return parsed.protocol === "https:" || (mode === "development" && parsed.protocol === "http:");
}

export interface OrderCreated {
  orderId: string;
  paymentUrl: string;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isOrderId(value: unknown): value is string {
  return typeof value === "string" && UUID.test(value);
}

export function parseOrderCreated(value: unknown): OrderCreated | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  if (!isOrderId(r.orderId) || typeof r.paymentUrl !== "string") return null;
  return { orderId: r.orderId, paymentUrl: r.paymentUrl.trim() };
}

// Returns false when the answer cannot be opened; the caller then shows its
// dialog's failure text and nothing leaves the page.
export function launchPayment(answer: unknown, deps: LaunchDeps): boolean {
  const order = parseOrderCreated(answer);
  if (!order || !isPaymentUrlAllowed(order.paymentUrl, deps.mode)) {
    deps.log("warn", "billing-launch", "payment url refused", { orderId: order?.orderId ?? null });
    return false;
  }
  try {
    deps.storage.setItem(checkoutKey(order.orderId), order.paymentUrl);
  } catch {
    // the pending page then cannot offer to reopen the payment
  }
  deps.log("info", "billing-launch", "payment launch started", { orderId: order.orderId, deviceKind: deps.deviceKind });
  if (deps.isDesktop) {
    void deps.openExternal(order.paymentUrl);
    deps.log("info", "billing-launch", "external browser opened", { orderId: order.orderId, mode: "desktop" });
    deps.navigate(billingRoutes.pending(order.orderId));
  } else {
    deps.replaceLocation(order.paymentUrl);
  }
  return true;
}

export function storedCheckoutUrl(storage: SessionStore, orderId: string, mode: string): string | null {
  let url: string | null = null;
  try {
    url = storage.getItem(checkoutKey(orderId));
  } catch {
    return null;
  }
  return isPaymentUrlAllowed(url, mode) ? url.trim() : null;
}

export function reopenPayment(orderId: string, deps: LaunchDeps): boolean {
  const url = storedCheckoutUrl(deps.storage, orderId, deps.mode);
  if (!url) return false;
  if (deps.isDesktop) {
    void deps.openExternal(url);
    deps.log("info", "billing-pending", "external browser opened", { orderId, mode: "desktop" });
  } else {
    deps.openWindow(url);
    deps.log("info", "billing-pending", "external browser opened", { orderId, mode: "window-open" });
  }
  return true;
}

// The order id of a result link.
export function resultOrderId(query: URLSearchParams): string | null {
  const raw = query.get("Shp_order_id") ?? query.get("shp_order_id") ?? query.get("orderId");
  const id = raw?.trim() ?? "";
  return isOrderId(id) ? id : null;
}

// Pending page: checks the order's status at once, then every 3000 ms while
// it is still pending; "paid" and "failed" lead to the result pages.

export const PENDING_POLL_MS = 3000;
export const STATUS_CHECK_FAILED_TEXT = "Не удалось проверить статус оплаты.";
export const ORDER_UNKNOWN_TEXT = "Не удалось определить заказ для проверки оплаты.";

export type CheckSource = "auto" | "manual" | "returned";

export interface PendingState {
  phase: OrderPhase;
  status: string;
  checking: boolean;
  lastSource: CheckSource | null;
  error: string;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PendingDeps {
  caller: RouteCaller;
  log: Diagnostic;
  navigate(path: string, options: { replace: true }): void;
  timers?: Timers;
}

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

export class PendingPaymentWatcher {
  private state: PendingState = { phase: "still_pending", status: "awaiting_payment", checking: false, lastSource: null, error: "" };
  private readonly listeners = new Set<() => void>();
  private readonly timers: Timers;
  private timer: unknown = null;
  private stopped = false;
  private inFlight = false;

  constructor(private readonly orderId: string | null, private readonly deps: PendingDeps) {
    this.timers = deps.timers ?? { setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms), clearTimeout: (h) => globalThis.clearTimeout(h as number) };
  }

  snapshot(): PendingState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): Promise<void> {
    this.deps.log("info", "billing-pending", "pending screen mounted", { orderId: this.orderId });
    return this.check("auto");
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer();
  }

  checkNow(source: "manual" | "returned"): Promise<void> {
    this.deps.log("info", "billing-pending", "manual status check clicked", { orderId: this.orderId, source });
    return this.check(source);
  }

  private set(patch: Partial<PendingState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private clearTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private async check(source: CheckSource): Promise<void> {
    if (this.stopped || this.inFlight) return;
    if (!this.orderId) {
      this.set({ error: ORDER_UNKNOWN_TEXT });
      return;
    }
    this.clearTimer();
    this.inFlight = true;
    this.set({ checking: true, lastSource: source });
    let answer: unknown;
    try {
      answer = await this.deps.caller("billingOrderStatus", { params: { id: this.orderId } });
    } catch (error) {
      this.inFlight = false;
      if (this.stopped) return;
      this.deps.log("warn", "billing-pending", "status check request failed", { orderId: this.orderId, source });
      this.set({ checking: false, error: failureText(error, STATUS_CHECK_FAILED_TEXT) });
      this.schedule();
      return;
    }
    this.inFlight = false;
    if (this.stopped) return;
    const status = answer && typeof answer === "object" && typeof (answer as Record<string, unknown>).status === "string"
      ? ((answer as Record<string, unknown>).status as string)
      : this.state.status;
    const phase = orderPhase(status);
    this.deps.log("info", "billing-pending", "status response received", { orderId: this.orderId, status, source });
    this.set({ checking: false, status, phase, error: "" });
    if (phase === "paid") {
      this.deps.log("info", "billing-pending", "order paid", { orderId: this.orderId });
      this.deps.navigate(billingRoutes.success(this.orderId), { replace: true });
    } else if (phase === "failed") {
      this.deps.log("warn", "billing-pending", "order failed", { orderId: this.orderId, status });
      this.deps.navigate(billingRoutes.fail(this.orderId), { replace: true });
    } else {
      this.deps.log("info", "billing-pending", "waiting for callback", { orderId: this.orderId });
      this.schedule();
    }
  }

  private schedule(): void {
    if (this.stopped || this.state.phase !== "still_pending") return;
    this.clearTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.check("auto");
    }, PENDING_POLL_MS);
  }
}

export const PENDING_NOT_CONFIRMED_TEXT =
  "Оплата пока не подтверждена. Если вы уже завершили оплату в браузере, подождите несколько секунд и проверьте снова.";

export function pendingTexts(state: PendingState): { heading: string; explanation: string; statusLine: string; banner: string | null } {
  const heading =
    state.phase === "paid" ? "Платёж подтверждён"
    : state.phase === "failed" ? "Платёж не подтверждён"
    : state.checking ? "Проверяем статус оплаты"
    : "Открыли страницу оплаты";
  const explanation =
    state.phase === "paid"
      ? "Сервер уже получил подтверждение оплаты через callback платёжного провайдера. Можно возвращаться к обычной работе в приложении."
      : state.phase === "failed"
        ? "Заказ завершился неуспешно или был отменён. Никакая платная активация не выполняется, пока backend не подтвердит оплату."
        : "Завершите оплату во внешнем системном браузере и затем вернитесь в приложение. Этот экран только проверяет backend-статус и не активирует оплату сам по себе.";
  let statusLine: string;
  if (state.checking) statusLine = "Проверяем статус оплаты...";
  else if (state.phase === "paid") statusLine = "Оплата подтверждена. Сервер уже получил callback от платёжного провайдера.";
  else if (state.phase === "failed") statusLine = "Оплата не подтверждена. Заказ завершился неуспешно или был отменён.";
  else if (state.lastSource === "manual" || state.lastSource === "returned") statusLine = PENDING_NOT_CONFIRMED_TEXT;
  else statusLine = "Ждём callback от платёжного провайдера. Как только backend подтвердит оплату, статус обновится автоматически.";
  const banner = state.phase === "still_pending" && !state.checking ? PENDING_NOT_CONFIRMED_TEXT : null;
  return { heading, explanation, statusLine, banner };
}
