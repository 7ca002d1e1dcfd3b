// Whether media elements can be routed to a chosen output, and the
// typing-target test of the push-to-talk key.
import type { DeviceEnvironment } from "./environment";

export type OutputRule = Pick<DeviceEnvironment, "userAgent" | "pageProtocol" | "pageHostName" | "secureContext" | "elementSinkSupported">;

// Firefox cannot route elements reliably; elsewhere sink selection needs a
// secure page: an https page, localhost, or a page of a scheme of its own
// that the engine holds secure (the desktop program serves its page so).
export function outputSelectionSupported(env: OutputRule): boolean {
  const ua = env.userAgent.toLowerCase();
  if (ua.includes("firefox/") && !ua.includes("seamonkey/")) return false;
  const protocol = env.pageProtocol.toLowerCase();
  const ownSecureScheme = protocol !== "http:" && protocol !== "https:" && env.secureContext === true;
  const secure = protocol === "https:" || env.pageHostName.toLowerCase() === "localhost" || ownSecureScheme;
  return secure && env.elementSinkSupported;
}

// Whether keyboard input goes into this element (push-to-talk ignores those).
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select";
}
