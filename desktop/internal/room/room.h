// The room client as the publishing pipeline uses it: join a media room with
// a signalling URL and a token, make local tracks from a codec capability,
// feed them (a pull writer asking a sample provider, or direct writes of one
// sample with its duration), publish them with options, unpublish by track
// id, and leave. Implementations: the networked client and a recording room
// for tests and local checks. Nothing here depends on Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_values.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"

namespace velmora::room {

// Names a folder: rooms are recorded there instead of joined over the network.
inline constexpr char kRecordDirEnv[] = "VL_DESKTOP_ROOM_RECORD_DIR";

// What a local track carries. The SDP format line is empty for Opus.
struct CodecCapability {
  std::string mimeType;  // "video/H264", "audio/opus", ...
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
};

// The track source values of the room protocol.
enum class TrackSource : int {
  kUnknown = 0,
  kCamera = 1,
  kMicrophone = 2,
  kScreenShare = 3,
  kScreenShareAudio = 4,
};
// "unknown", "camera", "microphone", "screen_share", "screen_share_audio".
std::string_view TrackSourceName(TrackSource source);

// The level of the sound an audio sample was encoded from, as the RTP audio
// level extension carries it (RFC 6464): 0 (0 dBov, the loudest) to 127
// (-127 dBov or quieter, silence), and whether it holds voice.
struct AudioLevel {
  uint8_t dBovDown = 127;
  bool voice = false;
  bool operator==(const AudioLevel&) const = default;
};

// One sample written directly: the bytes (lent for the call), how long it
// plays and, for audio, the level of its sound when the encoder measured it.
struct Sample {
  std::span<const uint8_t> data;
  std::chrono::nanoseconds duration{0};
  std::optional<AudioLevel> level;
};

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One sample handed over by a provider; the bytes are shared, never changed.
struct ProvidedSample {
  SharedBytes data;
  std::chrono::nanoseconds duration{0};
  std::optional<AudioLevel> level;
};

// Returned by a provider to end its track's pull writer normally.
const base::Error& ErrEndOfStream();
// Writes to a track that is closed (or whose room has left).
const base::Error& ErrTrackClosed();
// PublishTrack's error (wrapped with the track's name) when the server's
// answer refused the track's media line; the room and its other tracks go on.
// A codec refused once is refused at once for the rest of the room, without
// asking the server again.
const base::Error& ErrTrackRefused();

// Feeds a track's pull writer. NextSample runs on the writer's own task and
// may block until a sample is ready or ctx ends; ErrEndOfStream() (or any
// other error) ends the writer.
class SampleProvider {
 public:
  virtual ~SampleProvider() = default;
  virtual base::Result<ProvidedSample> NextSample(const base::Context& ctx) = 0;
  // Told when the track is bound to, or unbound from, a peer connection.
  virtual void OnBind() {}
  virtual void OnUnbind() {}
};

class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  // The client's id of the track (distinct from the publication's sid).
  virtual std::string Id() const = 0;
  virtual CodecCapability Codec() const = 0;
  // Called once per binding to a peer connection, on the room client's own
  // task, never on the caller's. A callback set after the track was bound is
  // called (on that task) for the current binding.
  virtual void OnBind(std::function<void()> callback) = 0;
  // Starts the pull writer: the client asks the provider for samples on a
  // task of its own until the provider returns an error or the track closes;
  // onComplete (may be empty) runs once when the writer has ended. Fails when
  // a writer already runs or the track is closed.
  [[nodiscard]] virtual base::Error StartWrite(std::shared_ptr<SampleProvider> provider,
                                               std::function<void()> onComplete) = 0;
  // Called (on a streaming thread of the room client) when a viewer of the
  // published track lost its picture and needs a key frame; the track's
  // encoder should then make one. Replaces an earlier callback.
  virtual void OnKeyFrameRequest(std::function<void()> callback) = 0;
  // Writes one sample; an error means it was not sent.
  [[nodiscard]] virtual base::Error WriteSample(const Sample& sample) = 0;
  // Ends the writer (waiting for it unless called from it) and refuses later
  // writes. Closing twice is harmless.
  virtual void Close() = 0;
};

struct TrackPublicationOptions {
  std::string name;
  TrackSource source = TrackSource::kUnknown;
  int videoWidth = 0;   // video only
  int videoHeight = 0;  // video only
  bool disableDtx = false;  // audio only
  bool stereo = false;      // audio only
};

class TrackPublication {
 public:
  virtual ~TrackPublication() = default;
  // The room's id of the published track: what UnpublishTrack takes.
  virtual std::string Sid() const = 0;
  virtual std::string Name() const = 0;
  virtual std::shared_ptr<LocalTrack> Track() const = 0;
};

// Room events; each is optional and runs on the room client's own task.
struct RoomEvents {
  std::function<void(const std::string& trackSid)> onLocalTrackPublished;
  std::function<void(const std::string& trackSid)> onLocalTrackUnpublished;
  std::function<void()> onReconnecting;
  std::function<void()> onReconnected;
  // The room was left: reason is empty after Disconnect, else why it was lost.
  std::function<void(const std::string& reason)> onDisconnected;
};

struct ConnectOptions {
  bool autoSubscribe = false;
  RoomEvents events;
};

class Room {
 public:
  virtual ~Room() = default;
  // The local participant publishes the track; one publication per track.
  virtual base::Result<std::shared_ptr<TrackPublication>> PublishTrack(std::shared_ptr<LocalTrack> track,
                                                                       const TrackPublicationOptions& options) = 0;
  // Unpublishes by the publication's sid; the track itself stays open.
  [[nodiscard]] virtual base::Error UnpublishTrack(const std::string& trackSid) = 0;
  // Leaves the room: unpublishes what is left and ends the room's tasks.
  // Tracks stay the caller's to close. Disconnecting twice is harmless.
  virtual void Disconnect() = 0;
};

class RoomClient {
 public:
  virtual ~RoomClient() = default;
  // url is the signalling URL as given (ws, wss, http or https).
  virtual base::Result<std::shared_ptr<Room>> Connect(const base::Context& ctx, const std::string& url,
                                                      const std::string& token, ConnectOptions options) = 0;
  virtual base::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const CodecCapability& codec) = 0;
};

// The client that every room of this process uses: in a developer build a
// recording room when VL_DESKTOP_ROOM_RECORD_DIR names a folder, else
// networked (when given), else one whose connect fails and says why. A
// release build ignores the folder: no room of it is written to disk.
std::shared_ptr<RoomClient> ChooseRoomClient(const base::Env& env, std::shared_ptr<RoomClient> networked,
                                             bool developerBuild = build::kDeveloperBuild);

// A client with no network path: Connect and NewLocalTrack fail with
// "room client: no networked room client in this build (set
// VL_DESKTOP_ROOM_RECORD_DIR to record rooms locally)".
std::shared_ptr<RoomClient> NewUnavailableRoomClient();

}  // namespace velmora::room
