// The picker's sources: which host sources it shows, in which tab, what it
// says when none are left, and the page-wide cache of the last listing.
import type { Capabilities, Source } from "./records";
import { shareTexts } from "./texts";

export type SourceTab = "applications" | "screen" | "devices";

export const SOURCE_TABS: ReadonlyArray<{ id: SourceTab; label: string; kinds: readonly string[] }> = [
  { id: "applications", label: "Приложения", kinds: ["application", "window"] },
  { id: "screen", label: "Весь экран", kinds: ["screen", "display"] },
  { id: "devices", label: "Устройства", kinds: ["device"] },
];

const HIDDEN_PREFIXES = ["system-picker:", "browser-native:"];

export function visibleSources(sources: readonly Source[]): Source[] {
  return sources.filter((source) => !HIDDEN_PREFIXES.some((prefix) => source.id.startsWith(prefix)));
}

export function sourcesOfTab(sources: readonly Source[], tab: SourceTab): Source[] {
  const kinds = SOURCE_TABS.find((entry) => entry.id === tab)?.kinds ?? [];
  return sources.filter((source) => kinds.includes(source.kind));
}

// The selection stays while its source is shown, else falls to the first.
export function keptSelection(shown: readonly Source[], selectedId: string): string {
  if (shown.some((source) => source.id === selectedId)) return selectedId;
  return shown[0]?.id ?? "";
}

// What the picker says when the host left it no source.
export function noSourcesText(listed: readonly Source[], capabilities: Capabilities): string {
  if (capabilities.sourceCatalogError) return shareTexts.sourcesUnavailablePrefix + capabilities.sourceCatalogError;
  return listed.length > 0 ? shareTexts.sourcesOnlyHidden : shareTexts.sourcesNone;
}

export const SOURCE_CACHE_FRESH_MS = 9000;

export type SourceListing = { fetchedAt: number; sources: Source[]; error: string; capabilities: Capabilities };

export class SourceCache {
  private entry: SourceListing | null = null;

  fresh(now: number): SourceListing | null {
    return this.entry && now - this.entry.fetchedAt < SOURCE_CACHE_FRESH_MS ? this.entry : null;
  }

  keep(entry: SourceListing) {
    this.entry = entry;
  }

  clear() {
    this.entry = null;
  }
}

// One listing per page, shared by every panel instance.
export const pageSourceCache = new SourceCache();
