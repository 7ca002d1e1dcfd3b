// The voice helpers' calls of the service, through the contract's routes.
import { callRoute } from "../../../service/api/client";
import { createIceCache, type IceCache } from "./ice";

export function getIceConfig(): Promise<unknown> {
  return callRoute("iceConfig");
}

let pageCache: IceCache | null = null;

// The page's one ICE list, shared by every room connection.
export function pageIceCache(): IceCache {
  if (!pageCache) pageCache = createIceCache({ get: getIceConfig });
  return pageCache;
}
