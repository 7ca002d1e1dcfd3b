// Chat media addresses under the service with the current access token.
import { getAccessToken, resolveApiAssetUrl } from "../../service/api/client";
import { chatMediaUrl } from "./mediaUrl";

export function chatMedia(url: string): string {
  return chatMediaUrl(url, { resolve: (u) => resolveApiAssetUrl(u) ?? u, accessToken: getAccessToken });
}
