// The native share's calls of the service, each a named route of the contract.
import { callRoute, type RouteCaller } from "../../service/api/client";

export const screenShareCall: RouteCaller = (name, call) => callRoute(name, call);
