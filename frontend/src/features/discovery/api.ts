// The catalogue's service calls, each a named route of the contract.
import { routeCaller } from "../serverAdmin/routeCaller";
import type { DiscoveryCaller } from "./discovery";

export const discoveryCaller: DiscoveryCaller = routeCaller;
