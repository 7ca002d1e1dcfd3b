// The camera preview of the voice and video tab.
import { stopStream } from "./media";

export function cameraConstraints(cameraId: string): MediaStreamConstraints {
  const id = cameraId.trim();
  return {
    audio: false,
    video: { ...(id && id !== "default" ? { deviceId: { exact: id } } : {}), width: { ideal: 1280 }, height: { ideal: 720 } },
  };
}

export type CameraPreviewView = { stream: MediaStream | null; error: string };

export function createCameraPreview(
  getUserMedia: ((constraints: MediaStreamConstraints) => Promise<MediaStream>) | undefined,
  onChange: (view: CameraPreviewView) => void,
) {
  let stream: MediaStream | null = null;
  let run = 0;
  const stop = () => {
    run += 1;
    stopStream(stream);
    stream = null;
    onChange({ stream: null, error: "" });
  };
  return {
    async start(cameraId: string): Promise<void> {
      stop();
      const mine = run;
      try {
        if (!getUserMedia) throw new Error("Не удалось запустить камеру");
        const s = await getUserMedia(cameraConstraints(cameraId));
        if (mine !== run) {
          stopStream(s);
          return;
        }
        stream = s;
        onChange({ stream: s, error: "" });
      } catch (error) {
        if (mine === run) onChange({ stream: null, error: error instanceof Error && error.message ? error.message : "Не удалось запустить камеру" });
      }
    },
    stop,
  };
}
