// Channel names keep letters, digits, spaces, a few marks and emoji; everything
// else is dropped and separators are tidied so a name never starts or ends
// with one.
const DISALLOWED = /[^\p{L}\p{Nd} _\-#№^)(!\p{Extended_Pictographic}\u200D\uFE0F]/gu;

export const CHANNEL_NAME_MAX = 100;

export function sanitizeChannelName(input: string): string {
  return input
    .trim()
    .replace(/\s+/g, " ")
    .replace(DISALLOWED, "")
    .replace(/_+/g, "_")
    .replace(/-+/g, "-")
    .replace(/ {2,}/g, " ")
    .replace(/^[ _-]+|[ _-]+$/g, "");
}
