// Paths of the payment routes, taken from the service contract, and the
// page routes and session-storage keys of a payment.
import { routePath } from "../../service/routes";

const e = encodeURIComponent;

export const billingPaths = {
  // POST answers {orderId, paymentUrl}
  donations: routePath("billingDonationCreate"),
  donationHistory: routePath("billingDonationHistory"),
  // POST answers {orderId, paymentUrl}
  orders: routePath("billingOrderCreate"),
  order: (id: string) => routePath("billingOrder", { id }),
  orderStatus: (id: string) => routePath("billingOrderStatus", { id }),
  serverSubscription: (serverId: string) => routePath("serverSubscription", { id: serverId }),
  mySubscriptions: routePath("usersMeSubscriptions"),
} as const;

export const billingRoutes = {
  pending: (orderId: string) => `/billing/pending/${e(orderId)}`,
  success: (orderId: string) => `/billing/success?orderId=${e(orderId)}`,
  fail: (orderId: string) => `/billing/fail?orderId=${e(orderId)}`,
  payments: "/settings?tab=subs",
  serverSubscription: (serverId: string) => `/hub/${e(serverId)}/settings/subscription`,
} as const;

export const checkoutKey = (orderId: string) => `vl:billing:checkout:${orderId}`;

export const OFFER_DOCUMENT_VERSION = "offer-v1";
