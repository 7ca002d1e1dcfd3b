// The voice code's calls of the service. Its modules hold their requests as
// method and path (so their unit tables need no API client); here each one
// goes out as the named contract route that path belongs to.
import { callRoute } from "../../service/api/client";
import type { HttpMethod } from "../../service/contract";
import { routeOfPath } from "../../service/routes";
import type { ServiceCaller } from "./connection/contractDraft";

export const voiceRouteOf = (method: HttpMethod, path: string) => routeOfPath(method, path);

export const voiceCall: ServiceCaller = async (method, path, body) => {
  const route = voiceRouteOf(method, path);
  if (!route) throw new Error(`${method} ${path.split("?")[0]} is not a service route`);
  return callRoute(route.name, { params: route.params, query: route.query, body });
};
