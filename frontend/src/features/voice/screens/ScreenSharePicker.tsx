// The browser screen-share picker: plan-gated quality presets, the audio
// switch, and the sources the desktop adapter lists (the capture itself is
// chosen in the browser's system dialog).
import { useEffect, useState } from "react";

import { voiceEvents } from "../connection/voiceEvents";
import type { LocalRoomParticipant } from "../room/roomSurface";
import { patchVoiceUi } from "../records/voiceUi";
import { startBrowserShare } from "../roomView/browserShare";
import { initialPreset, planSummary, presetAllowed, readPlan, SCREEN_PRESETS, type PickerTab, type ScreenPreset } from "../roomView/screenPresets";

type Source = { id: string; label: string; kind: string; appName?: string; displayName?: string; thumbnail?: string; available?: boolean; reason?: string; hasAudio?: boolean };

type Props = {
  local: LocalRoomParticipant;
  plan?: string;
  askedPreset?: string;
  serverName: string;
  channelName: string;
  platform?: string;
  listSources?: () => Promise<Source[] | null>;
};

const TAB_KINDS: Record<PickerTab, string[]> = { apps: ["application", "window"], screen: ["screen", "display"], devices: ["device"] };
const TAB_LABELS: Record<PickerTab, string> = { apps: "Приложения", screen: "Весь экран", devices: "Устройства" };
const SECTION_LABELS: Record<PickerTab, string> = { apps: "Окно или вкладка", screen: "Весь экран", devices: "Устройство или дисплей" };
const isMac = (platform?: string) => ["darwin", "mac", "macos"].includes(String(platform ?? "").toLowerCase());

export function ScreenSharePicker({ local, plan, askedPreset, serverName, channelName, platform, listSources }: Props) {
  const planName = readPlan(plan);
  const [open, setOpen] = useState(false);
  const [preset, setPreset] = useState<ScreenPreset>(() => initialPreset(askedPreset, planName));
  const [withAudio, setWithAudio] = useState(true);
  const [tab, setTab] = useState<PickerTab>("apps");
  const [sources, setSources] = useState<Source[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    const onOpen = () => {
      setOpen(true);
      setChosen(null);
      if (!listSources) return;
      setLoading(true);
      listSources()
        .then((list) => setSources(list))
        .catch(() => setSources(null))
        .finally(() => setLoading(false));
    };
    window.addEventListener(voiceEvents.screenOpen, onOpen);
    return () => window.removeEventListener(voiceEvents.screenOpen, onOpen);
  }, [listSources]);

  if (!open) return null;
  const showTabs = sources !== null && !isMac(platform);
  const tabSources = (sources ?? []).filter((s) => TAB_KINDS[tab].includes(s.kind)).slice(0, 8);
  const chosenSource = tabSources.find((s) => s.id === chosen) ?? null;
  const audioSource = chosenSource ?? tabSources[0] ?? null;
  const audioAvailable = !audioSource || audioSource.hasAudio !== false;
  const audio = withAudio && audioAvailable;

  const start = async () => {
    if (starting) return;
    setStarting(true);
    window.dispatchEvent(new CustomEvent(voiceEvents.screenHint));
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
              <p>{chosen ? "Выберите источник для предпросмотра." : "Источник выберется в системном окне после запуска."}</p>
              <ul>
                {tabSources.map((s) => (
                  <li key={s.id}>
                    <button type="button" disabled={s.available === false} title={s.available === false ? s.reason : undefined} onClick={() => setChosen(s.id)}>
                      {s.thumbnail ? <img src={s.thumbnail} alt="" width={96} /> : null}
                      <span>{s.label}</span> <span>{s.displayName || s.appName || s.kind}</span>{" "}
                      <span>{chosen === s.id ? "Выбрано" : "Быстрый выбор"}</span>
                    </button>
                  </li>
                ))}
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
                  {allowed ? "" : "🔒 "}
                  {p.label} <small>{p.resolutionLabel}</small>
                </button>
              );
            })}
          </div>
          <label>
            <input type="checkbox" checked={audio} disabled={!audioAvailable} onChange={() => setWithAudio(!withAudio)} /> Передавать звук
          </label>
          <small>{audioAvailable ? "Если выбранный источник это поддерживает." : "Для этой категории источник без системного аудио."}</small>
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
