// The publisher engine as the direct transport drives it: the second
// publishing path, which joins the room as a participant of its own and
// publishes what the media bridge holds for the session's runtime handle.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/publisher_transport.h"
#include "internal/capture/model/records.h"

namespace velmora::capture {

namespace engine_state {
inline constexpr char kIdle[] = "idle";
inline constexpr char kWaitingPublishContext[] = "waiting-publish-context";
inline constexpr char kSignalingConnected[] = "signaling-connected";
inline constexpr char kConnectFailed[] = "connect-failed";
inline constexpr char kWaitingRoomConnect[] = "waiting-room-connect";
inline constexpr char kWaitingVideoPublish[] = "waiting-video-publish";
inline constexpr char kWaitingAudioPublish[] = "waiting-audio-publish";
inline constexpr char kWaitingEncodedSamples[] = "waiting-encoded-samples";
inline constexpr char kTracksPublished[] = "tracks-published";
}  // namespace engine_state

struct NativePublisherEngineState {
  std::string state = engine_state::kIdle;
  bool signalingConnected = false;
  bool videoTrackPublished = false;
  bool audioTrackPublished = false;
  int64_t publishedVideoSamples = 0;
  std::string lastPublishedVideoSampleAt;
  std::string lastError;

  bool operator==(const NativePublisherEngineState&) const = default;
};

// The engine's state as an operation left it, and why it failed (if it did).
struct [[nodiscard]] NativePublisherEngineResult {
  NativePublisherEngineState state;
  base::Error error;
};

class NativePublisherEngine {
 public:
  virtual ~NativePublisherEngine() = default;
  // Joins the context's room (again when its URL or token changed).
  virtual NativePublisherEngineResult EnsureConnected(const NativePublishContext& context) = 0;
  // Releases the room, the tracks and their sample providers.
  virtual void Reset() = 0;
  // Sets up the tracks the session needs and reports what they published.
  virtual NativePublisherEngineResult Sync(const NativePublisherPrepareRequest& request,
                                           const NativePublisherState& state) = 0;
  // Leaves the room at once, without waiting for a call in flight, which then
  // ends with the room's error; any thread may call it. Reset still follows.
  virtual void Interrupt() {}
};

}  // namespace velmora::capture
