// The server settings window's and the invite page's service calls, and the
// one details cache of server records and permission answers they share.
import { callRoute, type RouteCaller } from "../../service/api/client";
import { serverDetails as pageServerDetails } from "../../service/community/servers";

export const adminCaller: RouteCaller = (name, call) => callRoute(name, call);

// The multipart body of an upload: one file under the given field.
export function formWith(field: string, file: Blob, fileName: string): FormData {
  const form = new FormData();
  form.append(field, file, fileName);
  return form;
}

// The page's one details cache, shared with the channel screens.
export const serverDetails = pageServerDetails();

export { getServer, listServers } from "../../service/community/servers";
