// The user panel at the foot of the sidebar: the signed-in user with the
// status menu, the call card while in a call, the microphone and sound
// buttons with their device menus, and the settings button.
import { useEffect, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { useAuth } from "../../../service/session/authContext";
import { Avatar } from "../../../ui/avatar/Avatar";
import { ApiError, GENERIC_FAILURE_TEXT } from "../../../service/api/errors";
import type { UserStatus } from "../../../service/contract";
import { useAppTheme } from "../../../ui/theme/appTheme";
import { useVoiceConnection, useVoiceState } from "../connection/VoiceConnectionContext";
import type { VoiceState } from "../connection/voiceConnection";
import {
  callCard,
  cameraTitle,
  isInCall,
  microphoneTitle,
  panelActions,
  panelAvatarPath,
  panelControls,
  panelDisplayName,
  panelStatus,
  screenTitle,
  soundTitle,
  statusEntry,
  USER_STATUSES,
  type PanelConnection,
} from "../devices/userPanel";
import { debugIncrement } from "../../../service/voice/debugCounters";
import { updateVoicePrefs } from "../../../service/voice/voicePrefs";
import { readVoiceUi, subscribeVoiceUi, type VoiceUiRecord } from "../../../service/voice/voiceUi";
import { DeviceMenuButton } from "./DeviceMenuButton";
import { CameraIcon, GearIcon, LeaveIcon, MicIcon, ScreenIcon, SoundIcon } from "./icons";
import { useVoicePrefs } from "./useVoicePrefs";
import "./userPanel.css";
import { emitPageEvent } from "../../../service/pageEvents";

function panelConnection(state: VoiceState, retrying: boolean): PanelConnection {
  // A lost connection retrying on its own reads as connecting; an error that
  // is never retried keeps the card (with its leave) and working buttons.
  const status = state.status === "error" ? (retrying ? "connecting" : "error") : state.status;
  return {
    state: status,
    serverId: state.serverId,
    channelId: state.channelId,
    channelName: state.channelName,
    dmThreadId: state.threadId,
    peerId: state.peerId,
  };
}

// A refused status change shows the service's own text.
function statusFailureText(err: unknown): string {
  return err instanceof ApiError && err.message.trim() ? err.message.trim() : GENERIC_FAILURE_TEXT;
}

function useVoiceRecord(): VoiceUiRecord {
  const [record, setRecord] = useState<VoiceUiRecord>(readVoiceUi);
  useEffect(() => subscribeVoiceUi((r) => r, setRecord, (a, b) => JSON.stringify(a) === JSON.stringify(b)), []);
  return record;
}


export function UserPanel() {
  debugIncrement("userPanelRenderCount");
  const { user, updateStatus } = useAuth();
  const { theme } = useAppTheme();
  const connection = useVoiceConnection();
  const voice = useVoiceState();
  const prefs = useVoicePrefs();
  const record = useVoiceRecord();
  const navigate = useNavigate();
  const location = useLocation();
  const [statusMenuOpen, setStatusMenuOpen] = useState(false);
  const [statusChanging, setStatusChanging] = useState(false);
  const [statusError, setStatusError] = useState<string | null>(null);

  const c = panelConnection(voice, connection?.retryPending() ?? false);
  const inCall = isInCall(c);
  const controls = panelControls(inCall, c, record, prefs);
  const name = panelDisplayName(user);
  const status = statusEntry(panelStatus(user, inCall));
  const card = inCall ? callCard(record, c) : null;
  const isLight = theme === "light";
  const actions = panelActions({
    raise: (event) => emitPageEvent(event),
    navigate: (path, state) => navigate(path, state === undefined ? undefined : { state }),
    currentPath: () => location.pathname,
    currentQuery: () => location.search,
    sessionSet: (key, value) => {
      try {
        window.sessionStorage.setItem(key, value);
      } catch {
        // the settings screen then returns to its default page
      }
    },
    updatePrefs: (patch) => void updateVoicePrefs(patch),
    setTimer: (callback, ms) => window.setTimeout(callback, ms),
  });

  const chooseStatus = async (value: UserStatus) => {
    setStatusMenuOpen(false);
    if (value === status.value) return;
    setStatusChanging(true);
    setStatusError(null);
    try {
      await updateStatus(value);
    } catch (err) {
      setStatusError(statusFailureText(err));
    } finally {
      setStatusChanging(false);
    }
  };

  return (
    <section className={`vl-user-panel${isLight ? " is-light" : ""}`} aria-label="Панель пользователя">
      {card ? (
        <div className="vl-user-panel__call">
          <button type="button" className="vl-user-panel__call-card" onClick={() => navigate(card.routePath)}>
            <strong>{card.title}</strong>
            <span>{card.subtitle}</span>
          </button>
          <div className="vl-user-panel__call-actions">
            <button type="button" title={cameraTitle(controls.camEnabled)} aria-label={cameraTitle(controls.camEnabled)} onClick={actions.toggleCamera}>
              <CameraIcon />
            </button>
            <button
              type="button"
              title={screenTitle(controls.screenEnabled)}
              aria-label={screenTitle(controls.screenEnabled)}
              onClick={() => actions.screen(controls.screenEnabled, card.routePath)}
            >
              <ScreenIcon />
            </button>
            <button type="button" className="is-danger" title="Отключиться" aria-label="Отключиться" disabled={c.state === "disconnecting"} onClick={() => connection?.leaveVoice()}>
              <LeaveIcon />
            </button>
          </div>
        </div>
      ) : null}
      <div className="vl-user-panel__row">
        <div className="vl-user-panel__who">
          <button
            type="button"
            className="vl-user-panel__avatar"
            aria-haspopup="menu"
            aria-expanded={statusMenuOpen}
            disabled={statusChanging}
            onClick={() => setStatusMenuOpen((open) => !open)}
          >
            <Avatar url={panelAvatarPath(user)} name={name} size={34} />
            <i className={`vl-status-dot is-${status.value}`} aria-hidden="true" />
          </button>
          <div className="vl-user-panel__names">
            <strong>{name}</strong>
            <span>{status.label}</span>
            {statusError ? (
              <span role="alert" className="vl-user-panel__error">
                {statusError}
              </span>
            ) : null}
          </div>
          {statusMenuOpen ? (
            <div role="menu" className="vl-user-panel__status-menu">
              {USER_STATUSES.map((entry) => (
                <button key={entry.value} type="button" role="menuitemradio" aria-checked={entry.value === status.value} onClick={() => void chooseStatus(entry.value)}>
                  <i className={`vl-status-dot is-${entry.value}`} aria-hidden="true" />
                  {entry.label}
                </button>
              ))}
            </div>
          ) : null}
        </div>
        <div className="vl-user-panel__controls">
          <DeviceMenuButton
            kind="audioinput"
            prefKey="microphoneId"
            selectedId={prefs.microphoneId}
            defaultLabel="Системный микрофон"
            buttonTitle={microphoneTitle(controls)}
            menuTitle="Микрофон"
            icon={<MicIcon off={controls.micMuted || controls.serverMuted} />}
            onMainClick={() => actions.toggleMicrophone(inCall, prefs)}
            disabled={controls.disabled}
            isLight={isLight}
            danger={controls.micMuted || controls.serverMuted}
            menuAlign="left"
          />
          <DeviceMenuButton
            kind="audiooutput"
            prefKey="speakerId"
            selectedId={prefs.speakerId}
            defaultLabel="Системный вывод"
            buttonTitle={soundTitle(controls)}
            menuTitle="Вывод звука"
            icon={<SoundIcon off={controls.deafened || controls.serverDeafened} />}
            onMainClick={() => actions.toggleSound(inCall, prefs)}
            disabled={controls.disabled}
            isLight={isLight}
            danger={controls.deafened || controls.serverDeafened}
            menuAlign="right"
          />
          <button type="button" className="vl-user-panel__settings" title="Настройки" aria-label="Настройки" onClick={actions.openSettings}>
            <GearIcon />
          </button>
        </div>
      </div>
    </section>
  );
}
