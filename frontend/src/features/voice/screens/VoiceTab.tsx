// "Голос и видео" and "Уведомления": device choice and tests, the input
// profile and processing, and the sound switches, all kept in the voice
// preferences; the live readings come from the voice engine's diagnostics.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { askOnceForPage, type AudioKind, type DeviceOption, type PermissionInfo } from "../devices/devices";
import { browserDeviceEnvironment } from "../devices/environment";
import { MEDIA_DEVICES_REFRESHED_EVENT } from "../devices/deviceMenu";
import { outputSelectionSupported } from "../devices/playback";
import { readVoicePrefs, updateVoicePrefs, type DenoiseBackend, type VoicePrefs, type VoicePrefsPatch } from "../../../service/voice/voicePrefs";
import { watchDeviceChanges } from "../devices/deviceChanges";
import { createCameraPreview, type CameraPreviewView } from "../settings/camera";
import {
  DENOISE_CHOICES,
  denoiseChoicePatch,
  denoiseExplanation,
  denoiseMenuDisabled,
  denoiseModeChip,
  denoiseStatusLine,
  denoiseView,
  echoView,
} from "../settings/denoiseStatus";
import { emptySection, openingAccess, refreshDeviceSection, requestAllDevices, requestKindAccess, type DeviceSection } from "../settings/deviceRefresh";
import { followDiagnostics, followVoicePrefs, hostRuntimePresent } from "../settings/follow";
import { createLiveMonitor } from "../settings/liveMonitor";
import { browserTestMedia } from "../settings/media";
import { createMicTest, type MicTestView } from "../settings/micTest";
import { callActive, isLiveSnapshot, type EngineSnapshot } from "../settings/snapshot";
import { createSpeakerTest, type SpeakerTestView } from "../settings/speakerTest";
import {
  MIC_VOLUME_STUDIO_NOTE,
  NOTIFICATION_SWITCHES,
  PROFILES,
  SWITCH_TEXT,
  activeMicrophoneText,
  autoSensitivityOn,
  autoSensitivityPatch,
  effectiveVolumeText,
  gateLabel,
  meterLevel,
  meterSegments,
  meterThreshold,
  micVolumeDisabled,
  profileHint,
  sensitivityText,
  speakerLabel,
  speakerMenuSelection,
  testHint,
  testStatusLabel,
  voicePassText,
} from "../settings/voiceTab";
import "./voiceTab.css";

const PROFILE_DESCRIPTIONS: Record<string, string> = {
  auto: "Шумоподавление и чувствительность подбираются автоматически.",
  studio: "Сигнал микрофона без локальной обработки.",
  custom: "Чувствительность и обработку вы настраиваете сами.",
};

// The voice preferences, re-read whenever they change in this or another page.
function useVoicePrefs(): [VoicePrefs, (patch: VoicePrefsPatch) => void] {
  const [prefs, setPrefs] = useState(readVoicePrefs);
  useEffect(() => followVoicePrefs(setPrefs), []);
  return [prefs, (patch) => setPrefs(updateVoicePrefs(patch))];
}

function Switch({ name, label, on, disabled, onChange, children }: { name: string; label: string; on: boolean; disabled?: boolean; onChange: (on: boolean) => void; children?: ReactNode }) {
  return (
    <label className="vl-voice-switch" data-switch={name}>
      <input type="checkbox" role="switch" name={name} checked={on} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span className="vl-voice-switch-label">{label}</span>
      <span className="vl-voice-switch-state">{SWITCH_TEXT(on)}</span>
      {children}
    </label>
  );
}

function Meter({ level, threshold }: { level: number; threshold: number | null }) {
  return (
    <div className="vl-voice-meter" data-meter data-level={Math.round(level)} aria-label="Уровень входа">
      {meterSegments(level, threshold).map((s, i) => (
        <span
          key={i}
          className="vl-voice-segment"
          data-lit={s.lit || undefined}
          data-threshold={s.threshold || undefined}
          data-warning={s.warning || undefined}
          style={{ height: `${s.height}px` }}
        />
      ))}
    </div>
  );
}

function DeviceMenu({
  name,
  title,
  options,
  value,
  permission,
  onChange,
  onAllow,
  disabled,
}: {
  name: string;
  title: string;
  options: DeviceOption[];
  value: string;
  permission?: PermissionInfo | null;
  onChange: (id: string) => void;
  onAllow?: () => Promise<void>;
  disabled?: boolean;
}) {
  const [asking, setAsking] = useState(false);
  const listed = options.some((o) => o.value === value) ? options : [{ value, label: options.find((o) => o.value === "default")?.label ?? value }, ...options];
  return (
    <div className="vl-settings-field" data-device={name}>
      <span>{title}</span>
      <select name={name} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {listed.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {permission && permission.state !== "ready" ? (
        <span className="vl-settings-hint" data-permission={permission.state}>
          {permission.message}{" "}
          {permission.state !== "unsupported" && onAllow ? (
            <button
              type="button"
              name={`${name}-allow`}
              disabled={asking}
              onClick={async () => {
                setAsking(true);
                await onAllow();
                setAsking(false);
              }}
            >
              {asking ? "Запрашиваем доступ..." : "Разрешить доступ"}
            </button>
          ) : null}
        </span>
      ) : null}
    </div>
  );
}

// The tab's clock: the engine's record stops counting as live when no new
// one arrives, so the tab looks at the time on its own as well.
export type TabClock = { now: () => number; every: (ms: number, tick: () => void) => () => void };

const WALL_CLOCK: TabClock = {
  now: () => Date.now(),
  every: (ms, tick) => {
    const timer = setInterval(tick, ms);
    return () => clearInterval(timer);
  },
};

const CLOCK_TICK_MS = 1000;

export function VoiceTab({ clock = WALL_CLOCK }: { clock?: TabClock }) {
  const [prefs, update] = useVoicePrefs();
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const [snapshot, setSnapshot] = useState<EngineSnapshot | null>(null);
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const [now, setNow] = useState(clock.now);
  const env = useMemo(browserDeviceEnvironment, []);
  const media = useMemo(browserTestMedia, []);
  const [devices, setDevices] = useState<DeviceSection>(emptySection);
  const [accessError, setAccessError] = useState("");
  const [ownLevel, setOwnLevel] = useState(0);
  const [monitorError, setMonitorError] = useState("");
  const [testView, setTestView] = useState<MicTestView>({ state: "idle", url: null, level: 0, error: "" });
  const [speakerView, setSpeakerView] = useState<SpeakerTestView>({ running: false, notice: "", error: "" });
  const [camera, setCamera] = useState<CameraPreviewView>({ stream: null, error: "" });
  const video = useRef<HTMLVideoElement>(null);

  useEffect(
    () =>
      followDiagnostics(
        (s) => {
          setSnapshot(s);
          setNow(clock.now());
        },
        window,
        clock.now,
      ),
    [clock],
  );
  useEffect(() => clock.every(CLOCK_TICK_MS, () => setNow(clock.now())), [clock]);

  const refresh = useMemo(() => {
    const askOnce = askOnceForPage(env);
    return async () => setDevices(await refreshDeviceSection(env, askOnce));
  }, [env]);
  useEffect(() => {
    let stopped = false;
    const run = () => void (!stopped && refresh());
    void (async () => {
      if (hostRuntimePresent()) await openingAccess(env);
      run();
    })();
    const unwatchDevices = watchDeviceChanges(run);
    window.addEventListener(MEDIA_DEVICES_REFRESHED_EVENT, run);
    return () => {
      stopped = true;
      unwatchDevices();
      window.removeEventListener(MEDIA_DEVICES_REFRESHED_EVENT, run);
    };
  }, [env, refresh]);

  const monitor = useMemo(
    () =>
      createLiveMonitor({
        media,
        onLevel: setOwnLevel,
        onError: setMonitorError,
        onVisibility: (callback) => {
          document.addEventListener("visibilitychange", callback);
          return () => document.removeEventListener("visibilitychange", callback);
        },
      }),
    [media],
  );
  const [monitorRunning, setMonitorRunning] = useState(false);
  const micTest = useMemo(
    () =>
      createMicTest({
        media,
        env,
        prefs: () => prefsRef.current,
        snapshot: () => snapshotRef.current,
        stopMonitor: () => monitor.stop(),
        onChange: setTestView,
      }),
    [media, env, monitor],
  );
  const speakerTest = useMemo(() => createSpeakerTest({ media, env, prefs: () => prefsRef.current, onChange: setSpeakerView }), [media, env]);
  const cameraPreview = useMemo(() => createCameraPreview(env.getUserMedia, setCamera), [env]);

  // The live monitor follows the microphone, its processing and the test.
  useEffect(() => {
    let live = true;
    void Promise.resolve(monitor.sync(prefs, devices.inputDevices, testView.state)).then(() => live && setMonitorRunning(monitor.running()));
    return () => {
      live = false;
    };
  }, [monitor, prefs, devices.inputDevices, testView.state]);

  useEffect(() => speakerTest.updateGain(prefs), [speakerTest, prefs]);
  useEffect(() => {
    if (video.current) video.current.srcObject = camera.stream;
  }, [camera.stream]);

  // Leaving the tab releases every stream, context and recording.
  useEffect(
    () => () => {
      monitor.stop();
      micTest.dispose();
      speakerTest.stop();
      cameraPreview.stop();
    },
    [monitor, micTest, speakerTest, cameraPreview],
  );

  const live = isLiveSnapshot(snapshot, now);
  const inCall = callActive(snapshot, now);
  // The engine's readings count only while its record is live; a record left
  // over from an earlier call says nothing about the input now.
  const engine = live ? snapshot : null;
  const profile = prefs.selectedProfile;
  const denoise = denoiseView(profile, prefs.denoiseBackend, snapshot, live);
  const echo = echoView(profile, prefs.echoCancellation, engine);
  const level = meterLevel(profile, testView.state, testView.level, ownLevel, engine);
  const threshold = meterThreshold(profile, prefs.inputSensitivity, engine);
  const outputs = outputSelectionSupported(env) ? devices.outputs : devices.outputs.filter((o) => o.value === "default");
  const errorLine = devices.error || accessError || testView.error || speakerView.error || camera.error || monitorError;
  const allow = (kind: AudioKind) => async () => {
    const state = await requestKindAccess(env, kind);
    setDevices((d) => ({ ...d, permissions: { ...d.permissions, [kind]: state } }));
    await refresh();
  };

  return (
    <div className="vl-settings-body vl-voice" data-tab="voice" data-live={live || undefined}>
      <section className="vl-settings-card" data-block="voice-devices">
        <header className="vl-voice-head">
          <h3>Устройства</h3>
          <div className="vl-settings-actions">
            <button
              type="button"
              name="devices-allow"
              onClick={async () => {
                setAccessError(await requestAllDevices(env));
                await refresh();
              }}
            >
              Разрешить устройства
            </button>
            <button type="button" name="devices-refresh" onClick={() => void refresh()}>
              Обновить список
            </button>
          </div>
        </header>
        {errorLine ? (
          <p className="vl-settings-error" role="alert" data-line="error" data-block="voice">
            {errorLine}
          </p>
        ) : null}
        <div className="vl-voice-grid">
          <div className="vl-voice-device">
            <DeviceMenu
              name="microphone"
              title="Микрофон"
              options={devices.inputs}
              value={prefs.microphoneId}
              permission={devices.permissions.audioinput}
              onChange={(id) => update({ microphoneId: id })}
              onAllow={allow("audioinput")}
            />
            <span data-active-microphone>{activeMicrophoneText(snapshot, devices.inputs)}</span>
            <label className="vl-settings-field">
              <span>Громкость микрофона: {Math.round(prefs.micVolume)}%</span>
              <input
                type="range"
                name="mic-volume"
                min={0}
                max={140}
                value={prefs.micVolume}
                disabled={micVolumeDisabled(profile)}
                onChange={(e) => update({ micVolume: Number(e.target.value) })}
              />
            </label>
            {micVolumeDisabled(profile) ? <span className="vl-settings-hint">{MIC_VOLUME_STUDIO_NOTE}</span> : null}
          </div>
          <div className="vl-voice-device">
            <DeviceMenu
              name="speaker"
              title="Динамики"
              options={outputs}
              value={speakerMenuSelection(env, prefs.speakerId)}
              permission={devices.permissions.audiooutput}
              onChange={(id) => update({ speakerId: id })}
              onAllow={allow("audiooutput")}
            />
            <span data-speaker-label>{speakerLabel(prefs)}</span>
            <label className="vl-settings-field">
              <span>Громкость: {Math.round(prefs.speakerVolume)}%</span>
              <input type="range" name="speaker-volume" min={0} max={100} value={prefs.speakerVolume} onChange={(e) => update({ speakerVolume: Number(e.target.value) })} />
            </label>
            <label className="vl-settings-field">
              <span>Усиление: {Math.round(prefs.speakerBoost)}%</span>
              <input type="range" name="speaker-boost" min={100} max={200} value={prefs.speakerBoost} onChange={(e) => update({ speakerBoost: Number(e.target.value) })} />
            </label>
            <span data-effective-volume>{effectiveVolumeText(prefs)}</span>
            <button type="button" name="speaker-test" onClick={() => (speakerView.running ? speakerTest.stop() : void speakerTest.start())}>
              {speakerView.running ? "Остановить" : "Запустить тест"}
            </button>
            {speakerView.notice ? (
              <span className="vl-settings-hint" data-speaker-notice>
                {speakerView.notice}
              </span>
            ) : null}
          </div>
          <div className="vl-voice-device">
            <DeviceMenu name="camera" title="Камера" options={devices.cameras} value={prefs.cameraId} onChange={(id) => update({ cameraId: id })} />
            <button type="button" name="camera-preview" onClick={() => (camera.stream ? cameraPreview.stop() : void cameraPreview.start(prefs.cameraId))}>
              {camera.stream ? "Остановить" : "Включить превью"}
            </button>
            {camera.stream ? <video ref={video} className="vl-voice-preview" autoPlay muted playsInline /> : null}
          </div>
        </div>
      </section>

      <section className="vl-settings-card" data-block="mic-test">
        <header className="vl-voice-head">
          <h3>Проверка микрофона</h3>
          <span className="vl-settings-badge" data-test-status>
            {testStatusLabel(testView.state, monitorRunning)}
          </span>
        </header>
        <p className="vl-settings-hint" data-test-hint>
          {testHint(testView.state, inCall, profile)}
        </p>
        {testView.state === "ready" ? (
          <div className="vl-voice-ready">
            <strong>Запись готова</strong>
            <span>Можете прослушать голос</span>
          </div>
        ) : (
          <Meter level={level} threshold={threshold} />
        )}
        <div className="vl-settings-actions">
          {testView.state === "recording" ? (
            <button type="button" name="mic-test-stop" onClick={() => micTest.stop()}>
              Остановить
            </button>
          ) : testView.state === "ready" ? (
            <>
              <button type="button" name="mic-test-play" onClick={() => void micTest.play()}>
                Прослушать свой голос
              </button>
              <button type="button" name="mic-test-again" onClick={() => void micTest.start()}>
                Проверить снова
              </button>
            </>
          ) : (
            <button type="button" name="mic-test" disabled={testView.state === "processing"} onClick={() => void micTest.start()}>
              Проверить
            </button>
          )}
        </div>
      </section>

      <section className="vl-settings-card" data-block="input-profile">
        <h3>Профиль ввода</h3>
        <div className="vl-voice-profiles" role="radiogroup">
          {PROFILES.map((p) => (
            <button key={p.value} type="button" role="radio" name={`profile-${p.value}`} aria-checked={profile === p.value} onClick={() => update({ selectedProfile: p.value })}>
              <strong>{p.label}</strong>
              <span>{PROFILE_DESCRIPTIONS[p.value]}</span>
            </button>
          ))}
        </div>
        <p className="vl-settings-hint">{profileHint(profile)}</p>
      </section>

      <section className="vl-settings-card" data-block="sensitivity">
        <h3>Чувствительность ввода</h3>
        {profile === "studio" ? (
          <p className="vl-settings-hint">В студии чувствительность не применяется: сигнал идёт без локального gate.</p>
        ) : (
          <>
            <Switch name="auto-sensitivity" label="Автоматически определять чувствительность ввода" on={autoSensitivityOn(profile)} onChange={(on) => update(autoSensitivityPatch(on))} />
            {!autoSensitivityOn(profile) ? (
              <label className="vl-settings-field">
                <input
                  type="range"
                  name="input-sensitivity"
                  min={0}
                  max={100}
                  value={prefs.inputSensitivity}
                  onChange={(e) => update({ inputSensitivity: Number(e.target.value) })}
                />
                <span>{sensitivityText(prefs)}</span>
              </label>
            ) : null}
          </>
        )}
        <div className="vl-voice-live" data-block="live-input">
          <strong>Живой вход</strong>
          <span>Gate: {gateLabel(engine?.runtime.gateState ?? "")}</span>
          <span data-voice-pass>{voicePassText(profile, engine)}</span>
        </div>
      </section>

      <section className="vl-settings-card" data-block="denoise">
        <header className="vl-voice-head">
          <h3>Шумоподавление и эхоподавление</h3>
          <span className="vl-settings-badge" data-denoise-chip>
            {denoiseModeChip(profile, prefs.denoiseBackend)}
          </span>
        </header>
        <select
          name="denoise-backend"
          value={prefs.denoiseBackend}
          disabled={denoiseMenuDisabled(profile)}
          onChange={(e) => update(denoiseChoicePatch(e.target.value as DenoiseBackend))}
        >
          {DENOISE_CHOICES.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
        <p data-denoise-status>{denoiseStatusLine(profile, prefs.denoiseBackend, denoise)}</p>
        <p className="vl-settings-hint" data-denoise-explanation>
          {denoiseExplanation(profile, denoise, engine, live)}
        </p>
        <Switch name="echo-cancellation" label="Эхоподавление" on={echo.shownOn} disabled={echo.disabled} onChange={(on) => update({ echoCancellation: on })}>
          {echo.badge ? <span className="vl-settings-badge">{echo.badge}</span> : null}
        </Switch>
        <p className="vl-settings-hint" data-echo-description>
          {echo.description}
        </p>
      </section>

      <section className="vl-settings-card" data-block="voice-other">
        <Switch
          name="no-sound-warning"
          label="Предупреждение о недоступном микрофоне"
          on={prefs.noSoundWarningEnabled}
          onChange={(on) => update({ noSoundWarningEnabled: on })}
        />
      </section>
    </div>
  );
}

export function NotificationsTab() {
  const [prefs, update] = useVoicePrefs();
  return (
    <div className="vl-settings-body" data-tab="notifications">
      <section className="vl-settings-card">
        <h3>Уведомления</h3>
        {NOTIFICATION_SWITCHES.map((s) => (
          <Switch key={s.key} name={s.key} label={s.label} on={prefs[s.key]} onChange={(on) => update({ [s.key]: on })} />
        ))}
      </section>
    </div>
  );
}
