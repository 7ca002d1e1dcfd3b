// The publisher engine: joins the room with the publish context's URL and
// token as a participant of its own and publishes what the media bridge holds
// for the session's runtime handle, one screen video track ("screen:<label>")
// and, with system audio, one screen-audio track ("screen-audio:<label>"),
// each fed by a bridge sample provider. Raw frames go through the software
// H.264 encoder unless the encoded-path gate refuses them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capture/model/publisher_engine.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/model/video_encoder.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/mediabridge/media_bridge.h"
#include "internal/room/room.h"

namespace velmora::capture::publisherengine {

inline constexpr char kH264Fmtp[] = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

struct PublisherCodec {
  room::CodecCapability capability;
  std::string expectedFormat;  // the bridge format the track takes
};

base::Result<PublisherCodec> PublisherVideoCodec(const std::string& format);
base::Result<PublisherCodec> PublisherAudioCodec(const std::string& format);

// prefix + ":" + the session's source label, else the source's label (both
// trimmed), else the session's source id as it is.
std::string PublisherTrackName(const std::string& prefix, const NativePublisherPrepareRequest& request);

struct LiveKitEngineOptions {
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge;
  // The software encoder for raw frames; none when null.
  std::shared_ptr<const SoftwareVideoEncoderFactory> videoEncoder;
  // The room client to join with, asked at each connect.
  std::function<std::shared_ptr<room::RoomClient>()> roomClient;
  // The encoded-path gate: true when raw frames must not be published.
  std::function<bool(const Session&, const NativePublisherState&)> requiresEncodedVideoPath;
  // Asks the encoder of a runtime handle for a key frame when a viewer of the
  // handle's encoded video track needs one; none when empty.
  std::function<void(const std::string& handle)> requestKeyFrame;
  const capturelog::Writer* log = nullptr;  // no log when null
  const base::Clock* clock = nullptr;       // the system clock when null
};

std::shared_ptr<NativePublisherEngine> NewLiveKitNativePublisherEngine(LiveKitEngineOptions options);

// The engine over the runtime's room client, encoder selection, gate and log.
std::shared_ptr<NativePublisherEngine> NewLiveKitNativePublisherEngine(
    CaptureRuntime& runtime, std::shared_ptr<mediabridge::NativeMediaBridge> bridge);

}  // namespace velmora::capture::publisherengine
