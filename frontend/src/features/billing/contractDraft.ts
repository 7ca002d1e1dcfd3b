// REST paths of payments, donations and subscriptions, gathered here until
// they move into the shared service contract.

const e = encodeURIComponent;

export const billingPaths = {
  // POST donation order, answers {orderId, paymentUrl}
  donations: "/billing/donations",
  donationHistory: "/billing/donations/history",
  publicDonations: "/billing/donations/public",
  // POST server plan order, answers {orderId, paymentUrl}
  orders: "/billing/orders",
  order: (id: string) => `/billing/orders/${e(id)}`,
  orderStatus: (id: string) => `/billing/orders/${e(id)}/status`,
  serverSubscription: (serverId: string) => `/servers/${e(serverId)}/subscription`,
  mySubscriptions: "/users/me/subscriptions",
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
