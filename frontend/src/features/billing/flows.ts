import { isNotFoundOrNotAllowed } from "../../service/api/errors";
import { billingPaths } from "./routes";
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

export interface BillingCaller {
  get(path: string): Promise<unknown>;
  post(path: string, body: unknown): Promise<unknown>;
}

export type Outcome = { ok: true } | { ok: false; error: string };

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

async function orderAndLaunch(caller: BillingCaller, path: string, body: unknown, launch: LaunchDeps, fallback: string): Promise<Outcome> {
  let answer: unknown;
  try {
    answer = await caller.post(path, body);
  } catch (error) {
    return { ok: false, error: failureText(error, fallback) };
  }
  return launchPayment(answer, launch) ? { ok: true } : { ok: false, error: fallback };
}

export async function submitDonation(
  caller: BillingCaller,
  form: { amount: string; message: string; offerAccepted: boolean },
  context: OfferContext,
  launch: LaunchDeps,
): Promise<Outcome> {
  const checked = donationBody(form, context);
  if (!checked.ok) return checked;
  return orderAndLaunch(caller, billingPaths.donations, checked.body, launch, PAYMENT_CREATE_FAILED_TEXT);
}

export async function repeatDonation(caller: BillingCaller, entry: DonationEntry, context: OfferContext, launch: LaunchDeps): Promise<Outcome> {
  return orderAndLaunch(caller, billingPaths.donations, repeatDonationBody(entry, context), launch, REPEAT_PAYMENT_FAILED_TEXT);
}

export async function submitPlanOrder(
  caller: BillingCaller,
  plan: PlanInfo,
  serverId: string,
  offerAccepted: boolean,
  context: OfferContext,
  launch: LaunchDeps,
): Promise<Outcome> {
  const checked = planOrderBody(plan, serverId, offerAccepted, context);
  if (!checked.ok) return checked;
  return orderAndLaunch(caller, billingPaths.orders, checked.body, launch, PLAN_PAYMENT_FAILED_TEXT);
}

export const HISTORY_FAILED_TEXT = "Не удалось загрузить историю платежей";
export const SUBSCRIPTIONS_FAILED_TEXT = "Не удалось загрузить подписки";

// A history the service does not offer (404, 405) is an empty one.
export async function loadDonationHistory(caller: BillingCaller): Promise<{ ok: true; entries: DonationEntry[] } | { ok: false; error: string }> {
  try {
    return { ok: true, entries: parseDonationHistory(await caller.get(billingPaths.donationHistory)) };
  } catch (error) {
    if (isNotFoundOrNotAllowed(error)) return { ok: true, entries: [] };
    return { ok: false, error: HISTORY_FAILED_TEXT };
  }
}

export async function loadMySubscriptions(caller: BillingCaller): Promise<{ ok: true; list: MySubscription[] } | { ok: false; error: string }> {
  try {
    return { ok: true, list: parseMySubscriptions(await caller.get(billingPaths.mySubscriptions)) };
  } catch {
    return { ok: false, error: SUBSCRIPTIONS_FAILED_TEXT };
  }
}

export async function loadServerSubscription(caller: BillingCaller, serverId: string): Promise<{ ok: true; subscription: ServerSubscription } | { ok: false; error: string }> {
  try {
    return { ok: true, subscription: parseServerSubscription(await caller.get(billingPaths.serverSubscription(serverId))) };
  } catch {
    return { ok: false, error: "Не удалось загрузить подписку" };
  }
}
