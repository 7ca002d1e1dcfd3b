// The payment screens' calls of the service, each a named route of the
// contract; the flows take this caller injected.
import { callRoute, type RouteCaller } from "../../service/api/client";

export const billingCaller: RouteCaller = (name, call) => callRoute(name, call);
