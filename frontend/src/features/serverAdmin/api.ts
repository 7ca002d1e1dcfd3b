// The server settings window's and the invite page's service calls, and the
// one details cache of server records and permission answers they share.
import { callRoute } from "../../service/api/client";
import { ServerDetailsCache } from "../servers/serverDetailsCache";
import { routeCaller } from "./routeCaller";

export const adminCaller = routeCaller;

export const serverDetails = new ServerDetailsCache({
  getServer: (serverId) => callRoute("serverGet", { params: { serverId } }),
  getSettingsSummary: (serverId) => callRoute("serverSettingsSummary", { params: { serverId } }),
  getPermissionsMe: (serverId) => callRoute("serverPermissionsMe", { params: { serverId } }),
});

export function listServers(): Promise<unknown> {
  return callRoute("serversList");
}

export function getServer(serverId: string): Promise<unknown> {
  return callRoute("serverGet", { params: { serverId } });
}
