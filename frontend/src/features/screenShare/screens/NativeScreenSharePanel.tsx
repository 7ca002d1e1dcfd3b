// The native screen-share panel of the desktop frame: the host's picker of
// screens and windows with the quality settings, over the panel controller.
// It renders nothing while the host does not recommend its own picker.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";

import { screenShareCall } from "../api";
import { NativeScreenShareController, type PanelDeps } from "../controller";
import { pagePanelDeps } from "../pageDeps";
import { pickerView, sourceCardLines } from "../pickerView";
import {
  PRESETS,
  TOP_PLAN_CUSTOM_NOTE,
  customFrameRates,
  customHeights,
  planNote,
  settingsHeader,
  type PresetId,
} from "../presets";
import { SOURCE_TABS } from "../sources";
import { pickerTexts } from "../texts";
import "./nativeScreenShare.css";

type Props = { deps?: PanelDeps };

export default function NativeScreenSharePanel({ deps }: Props) {
  const panel = useMemo(() => new NativeScreenShareController(deps ?? pagePanelDeps(screenShareCall)), [deps]);
  useEffect(() => panel.mount(), [panel]);
  const state = useSyncExternalStore(
    (listener) => panel.subscribe(listener),
    () => panel.state,
  );
  const settingsRef = useRef<HTMLDivElement>(null);
  const [dismissed, setDismissed] = useState("");

  // The settings popover closes on a press outside it.
  useEffect(() => {
    if (!state.settingsOpen) return;
    const onPress = (event: PointerEvent) => {
      if (settingsRef.current && !settingsRef.current.contains(event.target as Node)) panel.setSettingsOpen(false);
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [panel, state.settingsOpen]);

  if (!state.capabilities.ownPickerRecommended) return null;
  if (!state.pickerOpen) {
    // A reason shown with the picker closed (a block, a stop) stays until
    // it is clicked away.
    return state.error && state.error !== dismissed ? (
      <div className="vl-native-share-notice" role="status" data-native-share="notice" onClick={() => setDismissed(state.error)}>
        {state.error}
      </div>
    ) : null;
  }

  const shown = panel.shownSources();
  const selected = panel.selectedSource();
  const audioIncluded = panel.audioIncluded();
  const view = pickerView(state, shown, selected, panel.choiceLabel(), audioIncluded);
  const scope = panel.qualityScope();
  const note = planNote(scope);

  return (
    <div className="vl-native-share" data-screen="native-screen-share">
      <div className="vl-native-share-box" role="dialog" aria-label="Демонстрация экрана">
        <div className="vl-native-share-tabs" role="tablist">
          {SOURCE_TABS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              aria-selected={state.tab === tab.id}
              className={state.tab === tab.id ? "is-active" : ""}
              onClick={() => panel.setTab(tab.id)}
            >
              {tab.label}
            </button>
          ))}
        </div>
        <p className="vl-native-share-status">{view.status}</p>
        {view.listNotice ? (
          <p className="vl-native-share-starting">{view.listNotice}</p>
        ) : (
          <ul className="vl-native-share-sources">
            {shown.map((source) => {
              const lines = sourceCardLines(source, state.selectedSourceId);
              const isSelected = source.id === state.selectedSourceId;
              return (
                <li key={source.id}>
                  <button
                    type="button"
                    className={`vl-native-share-card${isSelected ? " is-selected" : ""}`}
                    data-source-id={source.id}
                    aria-pressed={isSelected}
                    onClick={() => panel.selectSource(source.id)}
                  >
                    {source.thumbnailDataUrl ? (
                      <img className="vl-native-share-thumb" src={source.thumbnailDataUrl} alt="" />
                    ) : (
                      <span className="vl-native-share-thumb vl-native-share-icon" aria-hidden="true">
                        ▭
                      </span>
                    )}
                    <span className="vl-native-share-label">{lines.label}</span>
                    <span className="vl-native-share-detail">{lines.detail}</span>
                    <span className="vl-native-share-badge">{lines.badge}</span>
                    <span className="vl-native-share-action">{lines.action}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}

        <div className="vl-native-share-settings" ref={settingsRef}>
          <button type="button" aria-expanded={state.settingsOpen} onClick={() => panel.setSettingsOpen(!state.settingsOpen)}>
            {pickerTexts.settings}
          </button>
          {state.settingsOpen && (
            <div className="vl-native-share-popover" data-native-share="settings">
              <p className="vl-native-share-plan">{settingsHeader(scope)}</p>
              <div className="vl-native-share-presets" role="radiogroup">
                {PRESETS.map((preset) => (
                  <label key={preset.id} className={state.preset === preset.id ? "is-active" : ""}>
                    <input
                      type="radio"
                      name="vl-native-share-preset"
                      checked={state.preset === preset.id}
                      onChange={() => panel.setPreset(preset.id as PresetId)}
                    />
                    <span>{preset.label}</span>
                    <small>{preset.note}</small>
                  </label>
                ))}
              </div>
              {state.preset === "custom" && (
                <div className="vl-native-share-custom">
                  <div role="group" aria-label="Разрешение">
                    {customHeights(scope).map((choice) => (
                      <button
                        key={choice.value}
                        type="button"
                        disabled={!choice.allowed}
                        title={choice.reason || undefined}
                        className={state.customHeight === choice.value ? "is-active" : ""}
                        onClick={() => panel.setCustomHeight(choice.value)}
                      >
                        {choice.value}p
                      </button>
                    ))}
                  </div>
                  <div role="group" aria-label="FPS">
                    {customFrameRates(scope).map((choice) => (
                      <button
                        key={choice.value}
                        type="button"
                        disabled={!choice.allowed}
                        title={choice.reason || undefined}
                        className={state.customFrameRate === choice.value ? "is-active" : ""}
                        onClick={() => panel.setCustomFrameRate(choice.value)}
                      >
                        {choice.value} fps
                      </button>
                    ))}
                  </div>
                  {[...customHeights(scope), ...customFrameRates(scope)]
                    .filter((choice) => !choice.allowed && choice.reason)
                    .map((choice) => choice.reason)
                    .filter((reason, i, all) => all.indexOf(reason) === i)
                    .map((reason) => (
                      <p key={reason} className="vl-native-share-reason">
                        {reason}
                      </p>
                    ))}
                  {!note && <p className="vl-native-share-note">{TOP_PLAN_CUSTOM_NOTE}</p>}
                  <label className="vl-native-share-audio">
                    <input
                      type="checkbox"
                      checked={state.audioSwitch}
                      disabled={!state.capabilities.supportsSystemAudio}
                      onChange={(event) => panel.setAudioSwitch(event.target.checked)}
                    />
                    <span>{pickerTexts.audioSwitch}</span>
                  </label>
                </div>
              )}
              <p className="vl-native-share-note">{view.audioNote}</p>
              {note && <p className="vl-native-share-note">{note}</p>}
            </div>
          )}
        </div>

        <footer className="vl-native-share-footer">
          {view.betaNote && (
            <p className="vl-native-share-beta">
              <strong>{pickerTexts.beta}</strong> {view.betaNote}
            </p>
          )}
          <p className="vl-native-share-choice" data-native-share="choice">
            {view.choiceLabel} · {view.audioLabel}
          </p>
          <p className="vl-native-share-note">{view.presetNote}</p>
          <p className="vl-native-share-source">{view.sourceLine}</p>
          <div className="vl-native-share-actions">
            <button type="button" onClick={() => panel.closePicker()}>
              {pickerTexts.cancel}
            </button>
            <button type="button" className="is-primary" disabled={view.startDisabled} onClick={() => void panel.start()}>
              {view.startLabel}
            </button>
          </div>
          {view.error ? (
            <p className="vl-native-share-error" role="alert">
              {view.error}
            </p>
          ) : (
            view.bootstrappedLine && <p className="vl-native-share-source">{view.bootstrappedLine}</p>
          )}
        </footer>
      </div>
    </div>
  );
}
