// Chat media addresses under the service with the access token of the moment
// they are asked for.
import { currentRuntime } from "../../platform/runtime";
import { getAccessToken, resolveApiAssetUrl, toAbsoluteApiUrl } from "../../service/api/client";
import { chatMediaUrl } from "./mediaUrl";

function serviceBases(): string[] {
  const media = String(currentRuntime()?.network?.mediaBaseUrl ?? "").trim();
  // The API base, absolute (it may be given relative to the page).
  return [toAbsoluteApiUrl("/"), media].filter(Boolean);
}

export function chatMedia(url: string): string {
  return chatMediaUrl(url, { resolve: (u) => resolveApiAssetUrl(u) ?? u, accessToken: getAccessToken, bases: serviceBases });
}
