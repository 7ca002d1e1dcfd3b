// The host operations the panel uses, grouped as the page's capture,
// publish-bridge and publisher adapters; tests hand in their own.
import { desktopBridge } from "../../platform/desktopBridge";
import type {
  DesktopScreenCaptureNativePublishContext,
  DesktopScreenCaptureRoomBinding,
  DesktopScreenCaptureStartRequest,
} from "../../platform/captureRecords";

export type CapturePort = {
  capture: {
    getCapabilities(): Promise<unknown>;
    listSources(): Promise<unknown>;
    startCapture(request: Required<DesktopScreenCaptureStartRequest>): Promise<unknown>;
    updateProfile(request: Required<DesktopScreenCaptureStartRequest>): Promise<unknown>;
    stopCapture(): Promise<unknown>;
    getSession(): Promise<unknown>;
  };
  bridge: {
    prepare(): Promise<unknown>;
    getState(): Promise<unknown>;
    bindRoom(binding: Required<DesktopScreenCaptureRoomBinding>): Promise<unknown>;
  };
  publisher: {
    setContext(context: Required<DesktopScreenCaptureNativePublishContext>): Promise<unknown>;
    prepare(): Promise<unknown>;
    getState(): Promise<unknown>;
  };
};

export function desktopCapturePort(): CapturePort {
  const b = desktopBridge;
  return {
    capture: {
      getCapabilities: () => b.getDesktopScreenCaptureCapabilities(),
      listSources: () => b.listDesktopScreenCaptureSources(),
      startCapture: (request) => b.startDesktopScreenCapture(request),
      updateProfile: (request) => b.updateDesktopScreenCaptureProfile(request),
      stopCapture: () => b.stopDesktopScreenCapture(),
      getSession: () => b.getDesktopScreenCaptureSession(),
    },
    bridge: {
      prepare: () => b.prepareDesktopScreenCapturePublishBridge(),
      getState: () => b.getDesktopScreenCapturePublishBridgeState(),
      bindRoom: (binding) => b.bindDesktopScreenCaptureRoom(binding),
    },
    publisher: {
      setContext: (context) => b.setDesktopScreenCaptureNativePublishContext(context),
      prepare: () => b.prepareDesktopScreenCaptureNativePublisher(),
      getState: () => b.getDesktopScreenCaptureNativePublisherState(),
    },
  };
}
