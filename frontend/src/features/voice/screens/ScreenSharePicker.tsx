// The browser screen-share picker: plan-gated quality presets, the audio
// switch, and the sources the desktop adapter lists (the capture itself is
// chosen in the browser's system dialog).
import { useEffect, useState } from "react";

import type { LocalRoomParticipant } from "../room/roomSurface";
import { patchVoiceUi } from "../../../service/voice/voiceUi";
import { startBrowserShare } from "../roomView/browserShare";
import { listPickerSources, pickerCardLines, type PickerSource } from "../roomView/pickerSources";
import { LockIcon } from "./icons";
import { initialPreset, planSummary, presetAllowed, readPlan, SCREEN_PRESETS, type PickerTab, type ScreenPreset } from "../roomView/screenPresets";
import { emitPageEvent, onPageEvent } from "../../../service/pageEvents";

type Props = {
  local: LocalRoomParticipant;
  plan?: string;
  askedPreset?: string;
  serverName: string;
  channelName: string;
  platform?: string;
  // The desktop program's sources; the page's own by default.
  listSources?: () => Promise<PickerSource[] | null>;
};

const TAB_KINDS: Record<PickerTab, string[]> = { apps: ["application", "window"], screen: ["screen", "display"], devices: ["device"] };
const TAB_LABELS: Record<PickerTab, string> = { apps: "Приложения", screen: "Весь экран", devices: "Устройства" };
const SECTION_LABELS: Record<PickerTab, string> = { apps: "Окно или вкладка", screen: "Весь экран", devices: "Устройство или дисплей" };
const isMac = (platform?: string) => ["darwin", "mac", "macos"].includes(String(platform ?? "").toLowerCase());

export function ScreenSharePicker({ local, plan, askedPreset, serverName, channelName, platform, listSources = listPickerSources }: Props) {
  const planName = readPlan(plan);
  const [open, setOpen] = useState(false);
  const [preset, setPreset] = useState<ScreenPreset>(() => initialPreset(askedPreset, planName));
  const [withAudio, setWithAudio] = useState(true);
  const [tab, setTab] = useState<PickerTab>("apps");
  const [sources, setSources] = useState<PickerSource[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    // Only the listing of the latest opening is shown.
    let round = 0;
    let mounted = true;
    const onOpen = () => {
      const mine = ++round;
      const current = () => mounted && mine === round;
      setOpen(true);
      setChosen(null);
      setLoading(true);
      listSources()
        .then((list) => current() && setSources(list))
        .catch(() => current() && setSources(null))
        .finally(() => current() && setLoading(false));
    };
    const offOpen = onPageEvent("voiceScreenOpen", onOpen);
    return () => {
      mounted = false;
      offOpen();
    };
  }, [listSources]);

  if (!open) return null;
  const showTabs = sources !== null && !isMac(platform);
  const tabSources = (sources ?? []).filter((s) => TAB_KINDS[tab].includes(s.kind)).slice(0, 8);
  const chosenSource = tabSources.find((s) => s.id === chosen) ?? null;
  const audioSource = chosenSource ?? tabSources[0] ?? null;
  const audioAvailable = !audioSource || audioSource.hasAudio;
  const audio = withAudio && audioAvailable;

  const start = async () => {
    if (starting) return;
    setStarting(true);
    emitPageEvent("voiceScreenHint");
    const result = await startBrowserShare(local, preset, audio, tab, patchVoiceUi, planName);
    setStarting(false);
    if (result.started) setOpen(false);
  };

  return (
    <div className="vl-voice-picker" data-screen="screen-share-picker">
      <div className="vl-voice-picker-box" role="dialog" aria-label="Демонстрация экрана">
        <h3>Демонстрация экрана</h3>
        <p>
          {serverName} · {channelName}
        </p>
        {showTabs ? (
          <div role="tablist">
            {(Object.keys(TAB_LABELS) as PickerTab[]).map((t) => (
              <button key={t} type="button" role="tab" aria-selected={t === tab} onClick={() => setTab(t)}>
                {TAB_LABELS[t]}
              </button>
            ))}
          </div>
        ) : null}
        <section>
          <h4>{SECTION_LABELS[tab]}</h4>
          {loading ? (
            <p>Ищем доступные окна и экраны.</p>
          ) : tabSources.length === 0 ? (
            <p>Источник выберется в системном окне. Здесь остаётся только настроить качество и звук.</p>
          ) : (
            <>
              <p>{chosenSource ? "Источник выберется в системном окне после запуска." : "Выберите источник для предпросмотра."}</p>
              <ul className="vl-voice-picker-sources">
                {tabSources.map((s) => {
                  const lines = pickerCardLines(s, chosen);
                  return (
                    <li key={s.id}>
                      <button
                        type="button"
                        className="vl-voice-picker-source"
                        data-source-id={s.id}
                        aria-pressed={chosen === s.id}
                        disabled={!s.available}
                        title={!s.available ? s.reason || undefined : undefined}
                        onClick={() => setChosen(s.id)}
                      >
                        {s.thumbnail ? <img src={s.thumbnail} alt="" /> : <span className="vl-voice-picker-thumb" aria-hidden="true" />}
                        <strong>{s.label}</strong>
                        <small>{lines.detail}</small>
                        {!s.available && s.reason ? <small className="vl-voice-picker-reason">{s.reason}</small> : null}
                        <span className="vl-voice-picker-badges">
                          <span>{lines.badge}</span>
                          <span data-source-action="1">{lines.action}</span>
                        </span>
                      </button>
                    </li>
                  );
                })}
              </ul>
            </>
          )}
        </section>
        <section>
          <h4>Профиль</h4>
          <div className="vl-voice-picker-presets">
            {SCREEN_PRESETS.map((p) => {
              const allowed = presetAllowed(p, planName);
              return (
                <button key={p.id} type="button" data-preset={p.id} disabled={!allowed} aria-pressed={p.id === preset.id} onClick={() => setPreset(p)}>
                  {allowed ? null : <LockIcon />}
                  {p.label} <small>{p.resolutionLabel}</small>
                </button>
              );
            })}
          </div>
          <label>
            <input type="checkbox" checked={audio} disabled={!audioAvailable} onChange={() => setWithAudio(!withAudio)} /> Передавать звук
          </label>
          <small className="vl-voice-picker-note">{audioAvailable ? "Если выбранный источник это поддерживает." : "Для этой категории источник без системного аудио."}</small>
          <p>{planSummary(planName)}</p>
          {isMac(platform) ? <p>Временный screen share flow</p> : null}
        </section>
        <section data-summary="1">
          <strong>{preset.resolutionLabel}</strong> · {audio ? "Со звуком" : "Без звука"}
          <p>{preset.description}</p>
          <p>{chosenSource ? `Источник: ${chosenSource.label || "выбран"}` : "Источник можно выбрать сейчас или в системном окне после запуска."}</p>
        </section>
        <div className="vl-voice-picker-actions">
          <button type="button" onClick={() => setOpen(false)}>
            Отмена
          </button>
          <button type="button" disabled={starting} onClick={() => void start()}>
            Начать демонстрацию
          </button>
        </div>
      </div>
    </div>
  );
}
