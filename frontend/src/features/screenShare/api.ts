// The native share's calls of the service: each request goes out as the
// named contract route it carries.
import { callRoute } from "../../service/api/client";
import type { ServiceCaller } from "./controller";

export const screenShareCall: ServiceCaller = (request) =>
  callRoute(request.route, { params: request.params, query: request.query, body: request.body });
