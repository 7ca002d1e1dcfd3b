// The sources the browser picker previews: the desktop program's
// screen-share list, read field by field; none outside the desktop program
// or when the host cannot list them.
import { desktopBridge } from "../../../platform/desktopBridge";
import { adapters } from "../../../platform/runtime";
import { text } from "../../../lib/decode";

export type PickerSource = {
  id: string;
  label: string;
  kind: string;
  appName: string;
  displayName: string;
  thumbnail: string;
  available: boolean;
  reason: string;
  hasAudio: boolean;
};

export function readPickerSources(value: unknown): PickerSource[] | null {
  if (!Array.isArray(value)) return null;
  const sources: PickerSource[] = [];
  for (const item of value) {
    if (!item || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    const id = text(r.id);
    if (!id) continue;
    sources.push({
      id,
      label: text(r.label),
      kind: text(r.kind),
      appName: text(r.appName),
      displayName: text(r.displayName),
      thumbnail: text(r.thumbnailDataUrl),
      // A record that does not say otherwise is taken as usable.
      available: r.available !== false,
      reason: text(r.unavailableReason),
      hasAudio: r.supportsSystemAudio !== false,
    });
  }
  return sources;
}

export async function listPickerSources(): Promise<PickerSource[] | null> {
  if (!desktopBridge.hasBindings) return null;
  try {
    return readPickerSources(await adapters().screenShareAdapter.listSources());
  } catch {
    return null;
  }
}

// The card's lines: the kind's name stands in for a missing display or
// application name.
export function pickerCardLines(source: PickerSource, chosenId: string | null) {
  const chosen = source.id === chosenId;
  return {
    detail: source.displayName || source.appName || source.kind,
    badge: chosen ? "Выбрано" : "Быстрый выбор",
    action: chosen ? "Активно" : "Выбрать",
  };
}
