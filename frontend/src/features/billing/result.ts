import type { RouteCaller } from "../../service/api/client";
import { errorStatus } from "../../service/api/errors";
import { billingRoutes } from "./routes";
import { orderAmountText, orderKind, orderKindLabel, parseOrder, type Order } from "./billing";

// Result pages of a payment (success and fail links from the provider).

export type ResultVariant = "success" | "fail";
export const ORDER_NOT_FOUND_LINE = "Операция не найдена или недоступна для текущего пользователя.";

export type ResultLoad =
  | { kind: "order"; order: Order }
  | { kind: "not_found" }
  | { kind: "error"; message: string };

// Without a valid order id nothing is requested.
export async function loadResultOrder(caller: RouteCaller, orderId: string | null): Promise<ResultLoad> {
  if (!orderId) return { kind: "not_found" };
  try {
    const order = parseOrder(await caller("billingOrder", { params: { id: orderId } }));
    return order ? { kind: "order", order } : { kind: "not_found" };
  } catch (error) {
    const status = errorStatus(error);
    if (status === 404 || status === 403) return { kind: "not_found" };
    return { kind: "error", message: error instanceof Error && error.message ? error.message : "Не удалось загрузить данные платежа" };
  }
}

const FAILED_STATES = new Set(["failed", "cancelled", "canceled", "expired"]);

export interface ResultView {
  heading: string;
  thanks: string | null;
  explanation: string;
  statusLabel: string;
  kindLabel: string;
  amount: string;
  orderIdText: string;
  paidAtText: string;
  primary: { label: string; to: string };
  payments: { label: string; to: string };
}

function statusLabel(status: string, variant: ResultVariant): string {
  switch (status) {
    case "paid": return "Подтверждён";
    case "failed": return "Ошибка";
    case "cancelled":
    case "canceled": return "Отменён";
    case "expired": return "Истёк";
    case "awaiting_payment":
    case "pending": return variant === "fail" ? "Не завершён" : "Ожидает подтверждения";
    default: return status;
  }
}

export function resultView(variant: ResultVariant, order: Order | null, orderId: string | null, formatTime: (iso: string) => string): ResultView {
  const payments = { label: "Мои платежи", to: billingRoutes.payments };
  if (!order) {
    const missing = variant === "fail" ? "Операция не найдена" : "Платёж не найден";
    return {
      heading: missing,
      thanks: null,
      explanation: "Мы не нашли подтверждённую операцию по данным из ссылки. Проверьте историю платежей или создайте платёж заново.",
      statusLabel: missing,
      kindLabel: "",
      amount: "",
      orderIdText: orderId ?? "Не найден",
      paidAtText: "Ожидает",
      primary: payments,
      payments,
    };
  }
  const paid = order.status === "paid";
  const failed = FAILED_STATES.has(order.status) || (!paid && variant === "fail");
  const kind = orderKind(order);
  const heading = paid ? "Платёж подтверждён" : failed ? "Платёж не завершён" : "Платёж обрабатывается";
  const thanks = !paid
    ? null
    : kind === "donation" ? "Спасибо за поддержку Velmora."
    : kind === "server_plan" ? "Тариф подтверждён и применён к серверу."
    : "Операция подтверждена и успешно применена.";
  let explanation: string;
  if (paid) explanation = "Операция подтверждена сервером. Платные возможности уже применены или будут отражены в интерфейсе в ближайшем обновлении.";
  else if (FAILED_STATES.has(order.status)) explanation = "Операция не была подтверждена. При необходимости можно открыть оплату заново из истории платежей.";
  else if (variant === "fail") explanation = "Ожидаем подтверждения платежа от биллинговой системы.";
  else explanation = "Ожидаем подтверждения платежа от биллинговой системы. Подписки, донаты и любые платные возможности активируются только после подтверждения от биллинга.";
  const primary = kind === "server_plan" && order.targetId
    ? { label: "Вернуться на сервер", to: billingRoutes.serverSubscription(order.targetId) }
    : { label: "Вернуться в приложение", to: billingRoutes.payments };
  return {
    heading,
    thanks,
    explanation,
    statusLabel: statusLabel(order.status, variant),
    kindLabel: orderKindLabel(order),
    amount: orderAmountText(order.amountMinor, order.currency),
    orderIdText: orderId ?? "Не найден",
    paidAtText: paid && order.paidAt ? formatTime(order.paidAt) : "Ожидает",
    primary,
    payments,
  };
}
