// The page routes and session-storage keys of a payment.
const e = encodeURIComponent;

export const billingRoutes = {
  pending: (orderId: string) => `/billing/pending/${e(orderId)}`,
  success: (orderId: string) => `/billing/success?orderId=${e(orderId)}`,
  fail: (orderId: string) => `/billing/fail?orderId=${e(orderId)}`,
  payments: "/settings?tab=subs",
  serverSubscription: (serverId: string) => `/hub/${e(serverId)}/settings/subscription`,
} as const;

export const checkoutKey = (orderId: string) => `vl:billing:checkout:${orderId}`;

export const OFFER_DOCUMENT_VERSION = "offer-v1";
