// The payment screens' calls of the service, each going out as a named
// route of the contract.
import { callRoute } from "../../service/api/client";
import type { HttpMethod, RouteName } from "../../service/contract";
import { routeOfPath } from "../../service/routes";
import type { BillingCaller } from "./flows";

const BILLING_ROUTES: RouteName[] = [
  "billingDonationCreate",
  "billingDonationHistory",
  "billingOrderCreate",
  "billingOrder",
  "billingOrderStatus",
  "serverSubscription",
  "usersMeSubscriptions",
];

// The contract route of a payment path, with its parameters.
export function billingRouteOf(method: HttpMethod, path: string) {
  const route = routeOfPath(method, path, BILLING_ROUTES);
  if (!route) throw new Error(`${method} ${path.split("?")[0]} is not a payment route`);
  return { name: route.name, params: route.params };
}

export const billingCaller: BillingCaller = {
  get: (path) => {
    const { name, params } = billingRouteOf("GET", path);
    return callRoute(name, { params });
  },
  post: (path, body) => {
    const { name, params } = billingRouteOf("POST", path);
    return callRoute(name, { params, body });
  },
};
