import type { RouteCaller } from "../../service/api/client";
import { isNotFoundOrNotAllowed } from "../../service/api/errors";
import type { RouteName } from "../../service/contract";
import {
  PAYMENT_CREATE_FAILED_TEXT,
  PLAN_PAYMENT_FAILED_TEXT,
  REPEAT_PAYMENT_FAILED_TEXT,
  donationBody,
  parseDonationHistory,
  parseMySubscriptions,
  parseServerSubscription,
  planOrderBody,
  repeatDonationBody,
  type DonationEntry,
  type MySubscription,
  type OfferContext,
  type PlanInfo,
  type ServerSubscription,
} from "./billing";
import { launchPayment, type LaunchDeps } from "./payment";

// What the payment dialogs and the payments tab do with the service: create
// an order, launch its payment, and load the lists.

export type Outcome = { ok: true } | { ok: false; error: string };

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

// Both order routes answer {orderId, paymentUrl}.
async function orderAndLaunch(caller: RouteCaller, route: RouteName, body: unknown, launch: LaunchDeps, fallback: string): Promise<Outcome> {
  let answer: unknown;
  try {
    answer = await caller(route, { body });
  } catch (error) {
    return { ok: false, error: failureText(error, fallback) };
  }
  return launchPayment(answer, launch) ? { ok: true } : { ok: false, error: fallback };
}

export async function submitDonation(
  caller: RouteCaller,
  form: { amount: string; message: string; offerAccepted: boolean },
  context: OfferContext,
  launch: LaunchDeps,
): Promise<Outcome> {
  const checked = donationBody(form, context);
  if (!checked.ok) return checked;
  return orderAndLaunch(caller, "billingDonationCreate", checked.body, launch, PAYMENT_CREATE_FAILED_TEXT);
}

export async function repeatDonation(caller: RouteCaller, entry: DonationEntry, context: OfferContext, launch: LaunchDeps): Promise<Outcome> {
  return orderAndLaunch(caller, "billingDonationCreate", repeatDonationBody(entry, context), launch, REPEAT_PAYMENT_FAILED_TEXT);
}

export async function submitPlanOrder(
  caller: RouteCaller,
  plan: PlanInfo,
  serverId: string,
  offerAccepted: boolean,
  context: OfferContext,
  launch: LaunchDeps,
): Promise<Outcome> {
  const checked = planOrderBody(plan, serverId, offerAccepted, context);
  if (!checked.ok) return checked;
  return orderAndLaunch(caller, "billingOrderCreate", checked.body, launch, PLAN_PAYMENT_FAILED_TEXT);
}

export const HISTORY_FAILED_TEXT = "Не удалось загрузить историю платежей";
export const SUBSCRIPTIONS_FAILED_TEXT = "Не удалось загрузить подписки";

// A history the service does not offer (404, 405) is an empty one.
export async function loadDonationHistory(caller: RouteCaller): Promise<{ ok: true; entries: DonationEntry[] } | { ok: false; error: string }> {
  try {
    return { ok: true, entries: parseDonationHistory(await caller("billingDonationHistory")) };
  } catch (error) {
    if (isNotFoundOrNotAllowed(error)) return { ok: true, entries: [] };
    return { ok: false, error: HISTORY_FAILED_TEXT };
  }
}

export async function loadMySubscriptions(caller: RouteCaller): Promise<{ ok: true; list: MySubscription[] } | { ok: false; error: string }> {
  try {
    return { ok: true, list: parseMySubscriptions(await caller("usersMeSubscriptions")) };
  } catch {
    return { ok: false, error: SUBSCRIPTIONS_FAILED_TEXT };
  }
}

export async function loadServerSubscription(caller: RouteCaller, serverId: string): Promise<{ ok: true; subscription: ServerSubscription } | { ok: false; error: string }> {
  try {
    return { ok: true, subscription: parseServerSubscription(await caller("serverSubscription", { params: { id: serverId } })) };
  } catch {
    return { ok: false, error: "Не удалось загрузить подписку" };
  }
}
