// The settings window's calls of the service, each a named route of the
// contract; its forms and stores take this caller injected.
import { callRoute, type RouteCaller } from "../../service/api/client";

export const settingsCaller: RouteCaller = (name, call) => callRoute(name, call);
