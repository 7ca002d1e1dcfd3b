// The page's forms of the desktop program's screen-capture records, as the
// screen-capture host methods send and take them (keys in the host's order).

export type ScreenShareSource = {
  id: string;
  label: string;
  kind: string;
  thumbnailDataUrl: string;
  appName: string;
  displayName: string;
  supportsSystemAudio: boolean;
  requiresSystemPicker: boolean;
  available: boolean;
  unavailableReason: string;
};

export type DesktopScreenCaptureCapabilities = {
  adapter: string;
  ownPickerRecommended: boolean;
  nativeTransportReady: boolean;
  supportsSystemAudio: boolean;
  supportsWindowCapture: boolean;
  supportsDisplayCapture: boolean;
  supportsSourceThumbnails: boolean;
  supportsSourceSelectionWithoutPicker: boolean;
  requiresScreenRecordingPermission: boolean;
  sourceCatalogState: string;
  sourceCatalogError: string;
  sourceCatalogCount: number;
  notes: string[];
  todo: string[];
};

export type DesktopScreenCaptureStartRequest = {
  sourceId?: string;
  includeAudio?: boolean;
  width?: number;
  height?: number;
  frameRate?: number;
  bitrateKbps?: number;
  contentHint?: string;
};

export type DesktopScreenCaptureSession = {
  id: string;
  sourceId: string;
  sourceLabel: string;
  sourceKind: string;
  state: string;
  mode: string;
  adapter: string;
  includeAudio: boolean;
  startedAt: string;
  targetWidth: number;
  targetHeight: number;
  targetFrameRate: number;
  targetBitrateKbps: number;
  contentHint: string;
  bootstrapStage: string;
  publisherState: string;
  lastError: string;
  nativeTransportReady: boolean;
  requiresBrowserFallback: boolean;
};

export type DesktopScreenCapturePublishBridgeCapabilities = {
  adapter: string;
  ready: boolean;
  requiresRoomBridge: boolean;
  notes: string[];
  todo: string[];
};

export type DesktopScreenCaptureRoomBinding = {
  roomName?: string;
  serverName?: string;
  channelName?: string;
  connected?: boolean;
};

export type DesktopScreenCapturePublishBridgeState = {
  sessionId: string;
  state: string;
  transport: string;
  roomBinding: string;
  roomName: string;
  serverName: string;
  channelName: string;
  connected: boolean;
  lastError: string;
  requiresWebFlow: boolean;
};

export type DesktopScreenCaptureNativePublisherCapabilities = {
  adapter: string;
  ready: boolean;
  acceptsLiveKitTokens: boolean;
  requiresNativeFrameFeed: boolean;
  requiresAudioBridge: boolean;
  notes: string[];
  todo: string[];
};

export type DesktopScreenCaptureNativePublishContext = {
  liveKitUrl?: string;
  token?: string;
  roomName?: string;
  serverId?: string;
  channelId?: string;
  serverName?: string;
  channelName?: string;
  desktopSenderBootstrapJson?: string;
};

export type DesktopScreenCaptureNativePublisherState = {
  sessionId: string;
  state: string;
  adapter: string;
  transportState: string;
  roomName: string;
  liveKitUrl: string;
  sessionBound: boolean;
  roomBound: boolean;
  contextBound: boolean;
  transportAllocated: boolean;
  videoEncoderBackend: string;
  audioEncoderBackend: string;
  videoFeedFormat: string;
  audioFeedFormat: string;
  videoEncodedReady: boolean;
  audioEncodedReady: boolean;
  videoProducerId: string;
  videoProducerBackend: string;
  videoProducerState: string;
  audioProducerId: string;
  audioProducerBackend: string;
  audioProducerState: string;
  runtimeReady: boolean;
  observedVideoFrames: number;
  observedAudioFrames: number;
  lastVideoSampleAt: string;
  lastAudioSampleAt: string;
  lastVideoFormat: string;
  lastAudioFormat: string;
  backendLastError: string;
  lastError: string;
  readyToPublish: boolean;
  requiresNativeFrames: boolean;
};

// Initial values: what the page holds before the host has answered.
export function initialCapabilities(): DesktopScreenCaptureCapabilities {
  return {
    adapter: "",
    ownPickerRecommended: false,
    nativeTransportReady: false,
    supportsSystemAudio: false,
    supportsWindowCapture: false,
    supportsDisplayCapture: false,
    supportsSourceThumbnails: false,
    supportsSourceSelectionWithoutPicker: false,
    requiresScreenRecordingPermission: false,
    sourceCatalogState: "idle",
    sourceCatalogError: "",
    sourceCatalogCount: 0,
    notes: [],
    todo: [],
  };
}

export function initialSession(): DesktopScreenCaptureSession {
  return {
    id: "",
    sourceId: "",
    sourceLabel: "",
    sourceKind: "",
    state: "idle",
    mode: "native-desktop-capture",
    adapter: "",
    includeAudio: false,
    startedAt: "",
    targetWidth: 0,
    targetHeight: 0,
    targetFrameRate: 0,
    targetBitrateKbps: 0,
    contentHint: "",
    bootstrapStage: "idle",
    publisherState: "idle",
    lastError: "",
    nativeTransportReady: false,
    requiresBrowserFallback: false,
  };
}

export function initialBridge(): DesktopScreenCapturePublishBridgeState {
  return {
    sessionId: "",
    state: "idle",
    transport: "",
    roomBinding: "none",
    roomName: "",
    serverName: "",
    channelName: "",
    connected: false,
    lastError: "",
    requiresWebFlow: false,
  };
}

export function initialPublisher(): DesktopScreenCaptureNativePublisherState {
  return {
    sessionId: "",
    state: "idle",
    adapter: "",
    transportState: "idle",
    roomName: "",
    liveKitUrl: "",
    sessionBound: false,
    roomBound: false,
    contextBound: false,
    transportAllocated: false,
    videoEncoderBackend: "",
    audioEncoderBackend: "",
    videoFeedFormat: "",
    audioFeedFormat: "",
    videoEncodedReady: false,
    audioEncodedReady: false,
    videoProducerId: "",
    videoProducerBackend: "",
    videoProducerState: "idle",
    audioProducerId: "",
    audioProducerBackend: "",
    audioProducerState: "idle",
    runtimeReady: false,
    observedVideoFrames: 0,
    observedAudioFrames: 0,
    lastVideoSampleAt: "",
    lastAudioSampleAt: "",
    lastVideoFormat: "",
    lastAudioFormat: "",
    backendLastError: "",
    lastError: "",
    readyToPublish: false,
    requiresNativeFrames: true,
  };
}
