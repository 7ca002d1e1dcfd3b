// The records that describe one native screen capture as it passes between
// the page, the capture session service, the publisher transports and the
// helper protocol, and the naming rules for encoder modes and source kinds.
// JSON keys are the field names; every key is always written, in the order
// that VisitFields lists them.
//
// A record that repeats the fields of a smaller one derives from it (the
// session from the session the helper needs, the source from the source the
// helper needs, the bridge state from the room binding), so the shared fields
// exist once and the smaller record is a plain slice of the larger one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/json_record.h"

namespace velmora::capture {

// The session as the capture helper needs it: the capture session less its
// page and service bookkeeping. It travels in the helper protocol as it is.
struct SessionPayload {
  std::string id;  // "windows-native-capture:" + Unix time in nanoseconds
  std::string sourceId;
  std::string sourceLabel;
  std::string sourceKind;  // "screen" or "application"
  std::string state;       // "idle", "bootstrapped" or "failed"
  bool includeAudio = false;
  int64_t targetWidth = 0;
  int64_t targetHeight = 0;
  int64_t targetFrameRate = 0;
  int64_t targetBitrateKbps = 0;
  std::string videoEncoderMode;  // "auto", "nvenc" or "software"
  std::string contentHint;

  bool operator==(const SessionPayload&) const = default;
};

template <typename V>
void VisitFields(V& v, SessionPayload& r) {
  v("id", r.id);
  v("sourceId", r.sourceId);
  v("sourceLabel", r.sourceLabel);
  v("sourceKind", r.sourceKind);
  v("state", r.state);
  v("includeAudio", r.includeAudio);
  v("targetWidth", r.targetWidth);
  v("targetHeight", r.targetHeight);
  v("targetFrameRate", r.targetFrameRate);
  v("targetBitrateKbps", r.targetBitrateKbps);
  v("videoEncoderMode", r.videoEncoderMode);
  v("contentHint", r.contentHint);
}

// The capture session.
struct Session : SessionPayload {
  std::string mode;  // "browser-system-picker" or "native-desktop-capture"
  std::string adapter;
  std::string startedAt;  // UTC, whole seconds, "Z"
  std::string bootstrapStage;
  std::string publisherState;
  std::string lastError;
  bool nativeTransportReady = false;
  bool requiresBrowserFallback = false;

  // The fields the helper needs.
  const SessionPayload& payload() const { return *this; }
  SessionPayload& payload() { return *this; }

  bool operator==(const Session&) const = default;
};

template <typename V>
void VisitFields(V& v, Session& r) {
  v("id", r.id);
  v("sourceId", r.sourceId);
  v("sourceLabel", r.sourceLabel);
  v("sourceKind", r.sourceKind);
  v("state", r.state);
  v("mode", r.mode);
  v("adapter", r.adapter);
  v("includeAudio", r.includeAudio);
  v("startedAt", r.startedAt);
  v("targetWidth", r.targetWidth);
  v("targetHeight", r.targetHeight);
  v("targetFrameRate", r.targetFrameRate);
  v("targetBitrateKbps", r.targetBitrateKbps);
  v("videoEncoderMode", r.videoEncoderMode);
  v("contentHint", r.contentHint);
  v("bootstrapStage", r.bootstrapStage);
  v("publisherState", r.publisherState);
  v("lastError", r.lastError);
  v("nativeTransportReady", r.nativeTransportReady);
  v("requiresBrowserFallback", r.requiresBrowserFallback);
}

// A source as the capture helper needs it.
struct SourcePayload {
  std::string id;
  std::string label;
  std::string kind;
  bool supportsSystemAudio = false;
  bool available = false;

  bool operator==(const SourcePayload&) const = default;
};

template <typename V>
void VisitFields(V& v, SourcePayload& r) {
  v("id", r.id);
  v("label", r.label);
  v("kind", r.kind);
  v("supportsSystemAudio", r.supportsSystemAudio);
  v("available", r.available);
}

// A shareable screen or window, as the source catalog lists it.
struct Source : SourcePayload {
  int64_t width = 0;
  int64_t height = 0;
  std::string thumbnailDataUrl;
  std::string appName;
  std::string displayName;
  bool requiresSystemPicker = false;
  std::string unavailableReason;

  const SourcePayload& payload() const { return *this; }
  SourcePayload& payload() { return *this; }

  bool operator==(const Source&) const = default;
};

template <typename V>
void VisitFields(V& v, Source& r) {
  v("id", r.id);
  v("label", r.label);
  v("kind", r.kind);
  v("width", r.width);
  v("height", r.height);
  v("thumbnailDataUrl", r.thumbnailDataUrl);
  v("appName", r.appName);
  v("displayName", r.displayName);
  v("supportsSystemAudio", r.supportsSystemAudio);
  v("requiresSystemPicker", r.requiresSystemPicker);
  v("available", r.available);
  v("unavailableReason", r.unavailableReason);
}

// A start or profile-update request.
struct StartRequest {
  std::string sourceId;
  bool includeAudio = false;
  int64_t width = 0;
  int64_t height = 0;
  int64_t frameRate = 0;
  int64_t bitrateKbps = 0;
  std::string videoEncoderMode;
  std::string contentHint;

  bool operator==(const StartRequest&) const = default;
};

template <typename V>
void VisitFields(V& v, StartRequest& r) {
  v("sourceId", r.sourceId);
  v("includeAudio", r.includeAudio);
  v("width", r.width);
  v("height", r.height);
  v("frameRate", r.frameRate);
  v("bitrateKbps", r.bitrateKbps);
  v("videoEncoderMode", r.videoEncoderMode);
  v("contentHint", r.contentHint);
}

struct Capabilities {
  std::string adapter;
  bool ownPickerRecommended = false;
  bool nativeTransportReady = false;
  bool supportsSystemAudio = false;
  bool supportsWindowCapture = false;
  bool supportsDisplayCapture = false;
  bool supportsSourceThumbnails = false;
  bool supportsSourceSelectionWithoutPicker = false;
  bool requiresScreenRecordingPermission = false;
  std::string sourceCatalogState;
  std::string sourceCatalogError;
  int64_t sourceCatalogCount = 0;
  std::vector<std::string> notes;
  std::vector<std::string> todo;

  bool operator==(const Capabilities&) const = default;
};

template <typename V>
void VisitFields(V& v, Capabilities& r) {
  v("adapter", r.adapter);
  v("ownPickerRecommended", r.ownPickerRecommended);
  v("nativeTransportReady", r.nativeTransportReady);
  v("supportsSystemAudio", r.supportsSystemAudio);
  v("supportsWindowCapture", r.supportsWindowCapture);
  v("supportsDisplayCapture", r.supportsDisplayCapture);
  v("supportsSourceThumbnails", r.supportsSourceThumbnails);
  v("supportsSourceSelectionWithoutPicker", r.supportsSourceSelectionWithoutPicker);
  v("requiresScreenRecordingPermission", r.requiresScreenRecordingPermission);
  v("sourceCatalogState", r.sourceCatalogState);
  v("sourceCatalogError", r.sourceCatalogError);
  v("sourceCatalogCount", r.sourceCatalogCount);
  v("notes", r.notes);
  v("todo", r.todo);
}

struct RoomBinding {
  std::string roomName;
  std::string serverName;
  std::string channelName;
  bool connected = false;

  bool operator==(const RoomBinding&) const = default;
};

template <typename V>
void VisitFields(V& v, RoomBinding& r) {
  v("roomName", r.roomName);
  v("serverName", r.serverName);
  v("channelName", r.channelName);
  v("connected", r.connected);
}

// The publish bridge's state: the room binding's fields plus the bridge's own.
struct PublishBridgeState : RoomBinding {
  std::string sessionId;
  std::string state;
  std::string transport;
  std::string roomBinding;  // a word, not a record
  std::string lastError;
  bool requiresWebFlow = false;

  bool operator==(const PublishBridgeState&) const = default;
};

template <typename V>
void VisitFields(V& v, PublishBridgeState& r) {
  v("sessionId", r.sessionId);
  v("state", r.state);
  v("transport", r.transport);
  v("roomBinding", r.roomBinding);
  v("roomName", r.roomName);
  v("serverName", r.serverName);
  v("channelName", r.channelName);
  v("connected", r.connected);
  v("lastError", r.lastError);
  v("requiresWebFlow", r.requiresWebFlow);
}

// Room credentials handed over by the page.
struct NativePublishContext {
  std::string liveKitUrl;
  std::string token;
  std::string roomName;
  std::string serverId;
  std::string channelId;
  std::string serverName;
  std::string channelName;
  std::string desktopSenderBootstrapJson;  // passed on unparsed

  bool operator==(const NativePublishContext&) const = default;
};

template <typename V>
void VisitFields(V& v, NativePublishContext& r) {
  v("liveKitUrl", r.liveKitUrl);
  v("token", r.token);
  v("roomName", r.roomName);
  v("serverId", r.serverId);
  v("channelId", r.channelId);
  v("serverName", r.serverName);
  v("channelName", r.channelName);
  v("desktopSenderBootstrapJson", r.desktopSenderBootstrapJson);
}

struct NativePublisherCapabilities {
  std::string adapter;
  bool ready = false;
  bool acceptsLiveKitTokens = false;
  bool requiresNativeFrameFeed = false;
  bool requiresAudioBridge = false;
  std::vector<std::string> notes;
  std::vector<std::string> todo;

  bool operator==(const NativePublisherCapabilities&) const = default;
};

template <typename V>
void VisitFields(V& v, NativePublisherCapabilities& r) {
  v("adapter", r.adapter);
  v("ready", r.ready);
  v("acceptsLiveKitTokens", r.acceptsLiveKitTokens);
  v("requiresNativeFrameFeed", r.requiresNativeFrameFeed);
  v("requiresAudioBridge", r.requiresAudioBridge);
  v("notes", r.notes);
  v("todo", r.todo);
}

struct PublishBridgeCapabilities {
  std::string adapter;
  bool ready = false;
  bool requiresRoomBridge = false;
  std::vector<std::string> notes;
  std::vector<std::string> todo;

  bool operator==(const PublishBridgeCapabilities&) const = default;
};

template <typename V>
void VisitFields(V& v, PublishBridgeCapabilities& r) {
  v("adapter", r.adapter);
  v("ready", r.ready);
  v("requiresRoomBridge", r.requiresRoomBridge);
  v("notes", r.notes);
  v("todo", r.todo);
}

// The variable that picks the video encoder mode when a request names none.
inline constexpr char kVideoEncoderModeEnv[] = "VL_DESKTOP_WINDOWS_VIDEO_ENCODER_MODE";

// "nvenc" or "software" when the trimmed, lower-cased mode is that word, else "auto".
std::string NormalizeWindowsVideoEncoderMode(std::string_view mode);
// The request's mode when it is not blank, else the environment's.
std::string ResolveWindowsVideoEncoderMode(std::string_view mode, const base::Env& env = base::ProcessEnv());
// "screen", "window", "display" or "application", ignoring case and blanks.
bool SupportsWindowsSourceKind(std::string_view kind);
// Trimmed and lower-cased, with "window" as "application" and "display" as "screen".
std::string NormalizeWindowsSourceKind(std::string_view kind);

}  // namespace velmora::capture
