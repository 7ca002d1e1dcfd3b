// What a payment launch needs from this page: session storage, the
// diagnostic log, the host's link opener (desktop) and the router.
import { diagnostic } from "../../../platform/diagnostics";
import { currentRuntime } from "../../../platform/runtime";
import { LegalDocumentRefs } from "../../../ui/legal/legalDocuments";
import { deviceKind, openOutside } from "../../../platform/deviceKind";
import type { OfferContext } from "../billing";
import type { LaunchDeps } from "../payment";

export function appMode(): string {
  return String(currentRuntime()?.environment ?? import.meta.env.MODE ?? "");
}

export function launchDeps(navigate: (path: string) => void): LaunchDeps {
  const kind = deviceKind();
  return {
    storage: window.sessionStorage,
    log: diagnostic,
    deviceKind: kind,
    isDesktop: kind === "desktop",
    mode: appMode(),
    openExternal: (url) => openOutside(url).catch((error) => diagnostic("warn", "billing-launch", "external browser failed", { error: String(error) })),
    openWindow: (url) => void window.open(url, "_blank", "noopener,noreferrer"),
    navigate,
    replaceLocation: (url) => window.location.replace(url),
  };
}

export function offerContext(): OfferContext {
  return { offerDocumentUrl: LegalDocumentRefs.OFFER.url, deviceKind: deviceKind() };
}

export function russianTime(iso: string): string {
  const time = Date.parse(iso);
  return Number.isFinite(time) ? new Date(time).toLocaleString("ru-RU") : iso;
}
