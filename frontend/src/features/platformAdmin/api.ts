// The administration panel's service calls, each a named route of the contract.
import { routeCaller } from "../serverAdmin/routeCaller";
import type { AdminCaller } from "./platformAdmin";

export const platformAdminCaller: AdminCaller = routeCaller;
