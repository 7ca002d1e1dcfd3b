// A room client that joins nothing: it behaves towards its caller as a room
// would (publication ids, the bind callback on a task of its own, pull writers
// on theirs, events in order) and records what it is given. With a folder it
// writes each published track there ("<name>.h264" as Annex B from its first
// IDR with the SPS and PPS it needs, as a viewer receives it; "<name>.opus"
// as Ogg Opus, anything else as "<name>.bin") and a "room.jsonl" journal of
// every call, one JSON object a line with a sequence number and a monotonic
// time. The token is never recorded, only its length.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/room/room.h"

namespace velmora::room {

// What the recording room took for one track, for tests.
struct RecordedSample {
  size_t bytes = 0;
  int64_t durationNs = 0;
  int64_t mediaTimeNs = 0;   // sum of the durations before this sample
  int64_t receivedMonoNs = 0;
  bool pulled = false;       // from the pull writer rather than a direct write
};

struct RecordedTrack {
  std::string trackId;
  std::string name;
  std::string file;  // empty without a folder
  CodecCapability codec;
  TrackPublicationOptions options;
  uint64_t samples = 0;
  uint64_t bytes = 0;
  int64_t mediaTimeNs = 0;
  // H.264 units taken but kept out of the file, which begins with the first
  // one that decodes on its own (an IDR with its SPS and PPS).
  uint64_t heldBeforeKeyFrame = 0;
  std::vector<RecordedSample> detail;  // only with keepInMemory
};

class RecordingRoomClient : public RoomClient {
 public:
  struct Options {
    std::string dir;          // empty: nothing is written to disk
    bool keepInMemory = true; // keep the journal and per-sample detail for Journal() and Tracks()
  };

  explicit RecordingRoomClient(Options options);
  ~RecordingRoomClient() override;

  base::Result<std::shared_ptr<Room>> Connect(const base::Context& ctx, const std::string& url,
                                              const std::string& token, ConnectOptions options) override;
  base::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const CodecCapability& codec) override;

  // The journal lines so far (with keepInMemory).
  std::vector<base::Json> Journal() const;
  // Every track that was published, in publication order.
  std::vector<RecordedTrack> Tracks() const;
  // Ends every room joined so far as a lost connection would: their tracks
  // are unpublished and onDisconnected hears the reason.
  void LoseRooms(const std::string& reason);
  // A viewer's key-frame request on the newest open publication of that name:
  // false when there is none or its track asked to hear of no such request.
  bool RequestKeyFrame(const std::string& name);
  // The recorded track of that publication name, if any.
  std::optional<RecordedTrack> Track(const std::string& name) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// "<name>" with every byte outside [A-Za-z0-9._:-] replaced by "_" and a
// leading "." too, so a track name can never leave the folder.
std::string RecordingFileStem(const std::string& trackName);

}  // namespace velmora::room
