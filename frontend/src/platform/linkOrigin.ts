// The origin of links meant for other people. They must open outside this
// program: in the desktop program the page's own origin is the program's
// internal scheme, so the service's public origin is used there; in a browser
// the page origin is.
import { deviceKind, publicOrigin } from "../platform/deviceKind";

export function linkOrigin(options: { isDesktop: boolean; publicOrigin?: string | null; pageOrigin: string }): string {
  const publicOrigin = (options.publicOrigin ?? "").trim().replace(/\/+$/, "");
  if (options.isDesktop && publicOrigin) return publicOrigin;
  return options.pageOrigin.replace(/\/+$/, "");
}

// The origin for this page's links to share.
export function publicLinkOrigin(): string {
  return linkOrigin({ isDesktop: deviceKind() === "desktop", publicOrigin: publicOrigin(), pageOrigin: window.location.origin });
}
