import { planOf, type Plan } from "../../service/community/permissions";
import { OFFER_DOCUMENT_VERSION } from "./routes";
import { text } from "../../lib/decode";

// Plans, prices, donations, order phases and the labels of payments.

export interface PlanInfo {
  key: Plan;
  title: string;
  badge: string;
  price: string;
  members: string;
  streams: string;
  voice: string;
  files: string;
  code: string | null;
}

export const PLANS: readonly PlanInfo[] = [
  { key: "free", title: "Free", badge: "Старт", price: "Бесплатно", members: "До 50 человек на сервере", streams: "Трансляции до 720p / 30 FPS", voice: "Голос до 48 kbps", files: "Файлы до 5 МБ", code: null },
  { key: "pro", title: "Pro", badge: "Оптимальный", price: "799 р / мес", members: "До 450 человек на сервере", streams: "Трансляции до 1080p / 60 FPS", voice: "Голос до 96 kbps", files: "Файлы до 25 МБ", code: "pro_server_monthly" },
  { key: "platinum", title: "Platinum", badge: "Максимум", price: "2990 р / мес", members: "Безлимит по участникам", streams: "Трансляции до 1440p / 60 FPS", voice: "Голос до 128 kbps", files: "Файлы до 100 МБ", code: "platinum_server_monthly" },
];

export function planInfo(plan: unknown): PlanInfo {
  const key = planOf(plan);
  return PLANS.find((p) => p.key === key) ?? PLANS[0];
}

// "799 р / мес" is shown as "799 ₽" and "/мес"; other texts stand unchanged.
export function priceParts(price: string): { amount: string; period: string } {
  const match = /^(\d+) р(?: \/ (\S+))?$/.exec(price.trim());
  if (!match) return { amount: price, period: "" };
  return { amount: `${match[1]} ₽`, period: match[2] ? `/${match[2]}` : "" };
}

export type OrderPhase = "paid" | "failed" | "still_pending";

export function orderPhase(status: unknown): OrderPhase {
  if (status === "paid") return "paid";
  if (status === "failed" || status === "cancelled" || status === "canceled" || status === "expired") return "failed";
  return "still_pending";
}

export interface Order {
  orderType: string;
  targetType: string;
  targetId: string;
  amountMinor: number;
  currency: string;
  status: string;
  paidAt: string;
}

export function parseOrder(value: unknown): Order | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  const amount = typeof r.amountMinor === "number" && Number.isFinite(r.amountMinor) ? r.amountMinor : 0;
  return { orderType: text(r.orderType), targetType: text(r.targetType), targetId: text(r.targetId), amountMinor: amount, currency: text(r.currency), status: text(r.status), paidAt: text(r.paidAt) };
}

export type OrderKind = "donation" | "server_plan" | "other";

export function orderKind(order: Pick<Order, "orderType" | "targetType">): OrderKind {
  if (order.orderType === "support_project") return "donation";
  if (order.orderType === "subscription" && order.targetType === "server") return "server_plan";
  return "other";
}

export function orderKindLabel(order: Pick<Order, "orderType" | "targetType" | "amountMinor">): string {
  const kind = orderKind(order);
  if (kind === "donation") return "Поддержка проекта";
  if (kind === "server_plan") {
    if (order.amountMinor >= 299000) return "Подписка сервера Platinum";
    if (order.amountMinor >= 79900) return "Подписка сервера Pro";
    return "Подписка сервера";
  }
  return "Платёж";
}

const roubleFormat = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 2 });

export function orderAmountText(amountMinor: number, currency: string): string {
  const amount = amountMinor / 100;
  if (!currency || currency.toUpperCase() === "RUB") return `${roubleFormat.format(amount)} ₽`;
  return `${roubleFormat.format(amount)} ${currency}`;
}

// Donation amount.

export const DONATION_MIN = 10;
export const DONATION_MAX = 1_000_000;
export const QUICK_AMOUNTS = [100, 300, 500, 1000] as const;
export const DEFAULT_DONATION_AMOUNT = "300";
export const DONATION_MESSAGE_MAX = 180;
export const AMOUNT_INVALID_TEXT = "Введите корректную сумму.";
export const AMOUNT_RANGE_TEXT = `Сумма поддержки может быть от ${DONATION_MIN} до ${DONATION_MAX.toLocaleString("ru-RU")} ₽.`;
export const OFFER_NOT_ACCEPTED_TEXT = "Подтвердите принятие оферты.";
export const PAYMENT_CREATE_FAILED_TEXT = "Не удалось создать платёж.";
export const PLAN_PAYMENT_FAILED_TEXT = "Не удалось подготовить оплату тарифа";
export const REPEAT_PAYMENT_FAILED_TEXT = "Не удалось повторно подготовить платёж.";

export function amountInput(typed: string): string {
  return typed.replace(/[^\d.,]+/g, "");
}

// An empty amount reads as 0 and meets the range message.
export function donationAmountError(amount: string): string | null {
  const text = amount.trim();
  const value = text === "" ? 0 : Number(text.replace(",", "."));
  if (!Number.isFinite(value) || !/^\d*(?:[.,]\d*)?$/.test(text)) return AMOUNT_INVALID_TEXT;
  if (value < DONATION_MIN || value > DONATION_MAX) return AMOUNT_RANGE_TEXT;
  return null;
}

export function isQuickAmountChosen(amount: string, quick: number): boolean {
  return amount.trim() === String(quick);
}

export interface OfferContext {
  offerDocumentUrl: string;
  deviceKind: string;
}

export interface DonationBody {
  amountRubles?: string;
  amountMinor?: number;
  message: string;
  offerAccepted: boolean;
  offerDocumentVersion: string;
  offerDocumentUrl: string;
  device_kind: string;
}

export function donationBody(
  form: { amount: string; message: string; offerAccepted: boolean },
  context: OfferContext,
): { ok: true; body: DonationBody } | { ok: false; error: string } {
  const error = donationAmountError(form.amount);
  if (error) return { ok: false, error };
  if (!form.offerAccepted) return { ok: false, error: OFFER_NOT_ACCEPTED_TEXT };
  return {
    ok: true,
    body: {
      amountRubles: form.amount.trim(),
      message: form.message.trim().slice(0, DONATION_MESSAGE_MAX),
      offerAccepted: true,
      offerDocumentVersion: OFFER_DOCUMENT_VERSION,
      offerDocumentUrl: context.offerDocumentUrl,
      device_kind: context.deviceKind,
    },
  };
}

// The repeat of an expired donation from the history.
export function repeatDonationBody(entry: Pick<DonationEntry, "amountMinor" | "message">, context: OfferContext): DonationBody {
  return {
    amountMinor: entry.amountMinor,
    message: entry.message,
    offerAccepted: true,
    offerDocumentVersion: OFFER_DOCUMENT_VERSION,
    offerDocumentUrl: context.offerDocumentUrl,
    device_kind: context.deviceKind,
  };
}

export interface PlanOrderBody {
  planCode: string;
  targetType: "server";
  targetId: string;
  offerAccepted: boolean;
  offerDocumentVersion: string;
  offerDocumentUrl: string;
  device_kind: string;
}

export function planOrderBody(
  plan: PlanInfo,
  serverId: string,
  offerAccepted: boolean,
  context: OfferContext,
): { ok: true; body: PlanOrderBody } | { ok: false; error: string } {
  if (!plan.code) return { ok: false, error: PLAN_PAYMENT_FAILED_TEXT };
  if (!offerAccepted) return { ok: false, error: OFFER_NOT_ACCEPTED_TEXT };
  return {
    ok: true,
    body: {
      planCode: plan.code,
      targetType: "server",
      targetId: serverId,
      offerAccepted: true,
      offerDocumentVersion: OFFER_DOCUMENT_VERSION,
      offerDocumentUrl: context.offerDocumentUrl,
      device_kind: context.deviceKind,
    },
  };
}

// Statuses of payments.

export type PaymentStatus = "paid" | "pending" | "failed" | "expired" | "refunded";

export const PAYMENT_STATUS_LABELS: Record<PaymentStatus, string> = {
  paid: "Оплачено",
  pending: "В обработке",
  failed: "Ошибка",
  expired: "Истекло",
  refunded: "Возврат",
};

export function donationStatus(status: unknown): PaymentStatus {
  if (status === "paid" || status === "expired" || status === "failed") return status;
  return "pending";
}

export interface DonationEntry {
  orderId: string;
  amountMinor: number;
  currency: string;
  status: PaymentStatus;
  createdAt: string;
  paidAt: string;
  message: string;
}

export function parseDonationHistory(value: unknown): DonationEntry[] {
  if (!Array.isArray(value)) return [];
  const entries: DonationEntry[] = [];
  for (const item of value) {
    if (!item || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    if (!text(r.orderId)) continue;
    entries.push({
      orderId: text(r.orderId),
      amountMinor: typeof r.amountMinor === "number" && Number.isFinite(r.amountMinor) ? r.amountMinor : 0,
      currency: text(r.currency),
      status: donationStatus(r.status),
      createdAt: text(r.createdAt),
      paidAt: text(r.paidAt),
      message: text(r.message),
    });
  }
  return entries;
}

export const HISTORY_PAGE = 5;

export function shownHistory<T>(entries: readonly T[], shown: number): { items: T[]; more: number } {
  const items = entries.slice(0, shown);
  return { items, more: Math.min(HISTORY_PAGE, Math.max(0, entries.length - items.length)) };
}

export const SUBSCRIPTION_STATUS_LABELS: Record<string, string> = {
  active: "Активна",
  canceled: "Отменена",
  cancelled: "Отменена",
  expired: "Истекла",
};

export interface ServerSubscription {
  plan: Plan;
  status: string;
  endsAt: string;
}

export function parseServerSubscription(value: unknown): ServerSubscription {
  const r = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  return {
    plan: planOf(text(r.plan) || text(r.tier) || "free"),
    status: text(r.status) || "active",
    endsAt: text(r.ends_at) || text(r.expires_at),
  };
}

export function subscriptionStatusNote(status: string): { title: string; note: string } {
  if (status === "expired") return { title: "Подписка просрочена", note: "Сервер ограничен, пока подписка не будет продлена." };
  if (status === "canceled" || status === "cancelled") {
    return { title: "Ожидает продления", note: "Подписка отключена и действует только до даты окончания." };
  }
  return { title: "Подписка активна", note: "Все возможности текущего тарифа доступны." };
}

export interface MySubscription {
  serverId: string;
  serverName: string;
  plan: Plan;
  status: string;
  startedAt: string;
  endsAt: string;
}

export function parseMySubscriptions(value: unknown): MySubscription[] {
  if (!Array.isArray(value)) return [];
  const list: MySubscription[] = [];
  for (const item of value) {
    if (!item || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    const plan = planOf(r.plan);
    if (plan === "free") continue;
    list.push({ serverId: text(r.server_id), serverName: text(r.server_name), plan, status: text(r.status), startedAt: text(r.started_at), endsAt: text(r.ends_at) });
  }
  return list;
}
