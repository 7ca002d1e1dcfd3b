// The payment screens' calls of the service, each going out as a named
// route of the contract.
import { callRoute } from "../../service/api/client";
import { ROUTES, type HttpMethod, type RouteName } from "../../service/contract";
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

const escape = (text: string) => text.replace(/[.*+?^$()|[\]\\]/g, "\\$&");
const matchers = BILLING_ROUTES.map((name) => {
  const { method, path } = ROUTES[name];
  const keys: string[] = [];
  const pattern = new RegExp(
    `^${escape(path).replace(/\\?\{([A-Za-z]+)\\?\}/g, (_, key: string) => {
      keys.push(key);
      return "([^/]+)";
    })}$`,
  );
  return { name, method, pattern, keys };
});

// The contract route of a payment path, with its parameters.
export function billingRouteOf(method: HttpMethod, path: string) {
  const [pathname] = path.split("?");
  for (const route of matchers) {
    if (route.method !== method) continue;
    const match = route.pattern.exec(pathname);
    if (!match) continue;
    return { name: route.name, params: Object.fromEntries(route.keys.map((key, i) => [key, decodeURIComponent(match[i + 1])])) };
  }
  throw new Error(`${method} ${pathname} is not a payment route`);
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
