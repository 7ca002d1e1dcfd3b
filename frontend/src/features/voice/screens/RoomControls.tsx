// The control bar of a server voice room: the microphone and output split
// buttons (the main part toggles, the arrow opens the device list), the
// camera and screen buttons, and the leave button.
import type { VoiceUiRecord } from "../../../service/voice/voiceUi";
import { DeviceMenuButton } from "./DeviceMenuButton";
import { CameraIcon, LeaveIcon, MicIcon, ScreenIcon, SoundIcon } from "./icons";
import { useVoicePrefs } from "./useVoicePrefs";
import "./userPanel.css";
import { emitPageEvent, type PageEventWithoutDetail } from "../../../service/pageEvents";

const fire = (event: PageEventWithoutDetail) => emitPageEvent(event);

export type RoomControlsProps = {
  record: VoiceUiRecord;
  disconnecting: boolean;
  canSpeak: boolean;
  onLeave: () => void;
};

export function RoomControls({ record, disconnecting, canSpeak, onLeave }: RoomControlsProps) {
  const prefs = useVoicePrefs();
  const micOff = record.micMuted === true;
  const deaf = record.deafened === true;
  const micTitle = record.serverMuted === true ? "Микрофон отключён администратором" : micOff ? "Включить микрофон" : "Выключить микрофон";
  const soundTitle = record.serverDeafened === true ? "Звук отключён администратором" : deaf ? "Включить звук" : "Выключить звук";
  const speakLocked = disconnecting || !canSpeak;
  return (
    <div className="vl-voice-controls" data-controls="room">
      <DeviceMenuButton
        kind="audioinput"
        prefKey="microphoneId"
        selectedId={prefs.microphoneId}
        defaultLabel="Системный микрофон"
        buttonTitle={micTitle}
        menuTitle="Микрофон"
        icon={
          <>
            <MicIcon off={micOff || record.serverMuted === true} />
            <span>{micTitle}</span>
          </>
        }
        onMainClick={() => fire("voiceMicToggle")}
        disabled={speakLocked}
        danger={micOff || record.serverMuted === true}
        className="vl-voice-split"
        menuAlign="left"
      />
      <DeviceMenuButton
        kind="audiooutput"
        prefKey="speakerId"
        selectedId={prefs.speakerId}
        defaultLabel="Системный вывод"
        buttonTitle={soundTitle}
        menuTitle="Вывод звука"
        icon={
          <>
            <SoundIcon off={deaf || record.serverDeafened === true} />
            <span>{soundTitle}</span>
          </>
        }
        onMainClick={() => fire("voiceDeafenToggle")}
        disabled={disconnecting}
        danger={deaf || record.serverDeafened === true}
        className="vl-voice-split"
        menuAlign="left"
      />
      <button type="button" disabled={speakLocked} onClick={() => fire("voiceCamToggle")}>
        <CameraIcon />
        <span>{record.camEnabled ? "Выключить камеру" : "Включить камеру"}</span>
      </button>
      <button type="button" disabled={speakLocked} onClick={() => fire("voiceScreen")}>
        <ScreenIcon />
        <span>{record.screenEnabled ? "Остановить трансляцию" : "Трансляция экрана"}</span>
      </button>
      <button type="button" data-danger="1" disabled={disconnecting} onClick={onLeave}>
        <LeaveIcon />
        <span>Отключиться</span>
      </button>
    </div>
  );
}
