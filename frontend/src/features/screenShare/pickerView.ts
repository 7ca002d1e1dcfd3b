// What the picker shows for a panel state: the status line, the footer and
// the start button, so the rendered panel only lays them out.
import type { PanelState } from "./controller";
import { presetOf } from "./presets";
import type { Source } from "./records";
import { pickerTexts, showsBetaNote } from "./texts";

export type PickerView = {
  status: string;
  // Replaces the source list while a start runs.
  listNotice: string;
  betaNote: string;
  choiceLabel: string;
  audioLabel: string;
  audioNote: string;
  presetNote: string;
  sourceLine: string;
  startLabel: string;
  startDisabled: boolean;
  error: string;
  bootstrappedLine: string;
};

export function pickerView(
  state: PanelState,
  shown: readonly Source[],
  selected: Source | null,
  choiceLabel: string,
  audioIncluded: boolean,
): PickerView {
  const status = state.starting
    ? pickerTexts.starting
    : state.loading
      ? pickerTexts.loading
      : shown.length > 0
        ? pickerTexts.withSources
        : pickerTexts.noSources;
  const session = state.session;
  const bootstrappedLine =
    !state.error && session.state === "bootstrapped"
      ? pickerTexts.sourcePrefix + (selected?.label || session.sourceLabel || session.sourceId || "-")
      : "";
  return {
    status,
    listNotice: state.starting ? pickerTexts.startingList : "",
    betaNote: showsBetaNote(state.capabilities.adapter) ? pickerTexts.betaNote : "",
    choiceLabel,
    audioLabel: audioIncluded ? pickerTexts.withAudio : pickerTexts.withoutAudio,
    audioNote: state.capabilities.supportsSystemAudio ? pickerTexts.audioOn : pickerTexts.audioOff,
    presetNote: presetOf(state.preset).footerNote,
    sourceLine: selected ? pickerTexts.sourcePrefix + selected.label : pickerTexts.noSourceChosen,
    startLabel: state.starting ? pickerTexts.startBusy : pickerTexts.start,
    startDisabled: !selected || state.starting,
    error: state.error,
    bootstrappedLine,
  };
}

export function sourceCardLines(source: Source, selectedId: string) {
  const selected = source.id === selectedId;
  return {
    label: source.label,
    detail: source.displayName || source.appName || source.kind,
    badge: selected ? pickerTexts.selected : pickerTexts.quickPick,
    action: selected ? pickerTexts.active : pickerTexts.pick,
  };
}
