// The administration panel's service calls, each a named route of the contract.
import { callRoute, type RouteCaller } from "../../service/api/client";

export const platformAdminCaller: RouteCaller = (name, call) => callRoute(name, call);
