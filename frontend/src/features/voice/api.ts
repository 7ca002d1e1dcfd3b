// The voice code's calls of the service: its modules take this caller
// injected (so their unit tables need no API client) and name the contract
// route of each request.
import { callRoute, type RouteCaller } from "../../service/api/client";

export const voiceCall: RouteCaller = (name, call) => callRoute(name, call);
