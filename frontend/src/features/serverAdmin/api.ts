// The server settings window's and the invite page's service calls, and the
// one details cache of server records and permission answers they share.
import { serverDetails as pageServerDetails } from "../servers/api";
import { routeCaller } from "./routeCaller";

export const adminCaller = routeCaller;

// The page's one details cache, shared with the channel screens.
export const serverDetails = pageServerDetails();

export { getServer, listServers } from "../servers/api";
