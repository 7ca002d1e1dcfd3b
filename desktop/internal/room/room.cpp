/*
 * Picks the room client a process uses and holds the source names and fixed errors that room code
 * shares. The choice falls through from recording folder to networked client to a stub that only
 * returns errors, so the caller never gets a null client.
 */
#include "internal/room/room.h"

#include "internal/base/strings.h"
#include "internal/room/recording_room.h"

namespace velmora::room {

std::string_view TrackSourceName(TrackSource source) {
  switch (source) {
    case TrackSource::kCamera: return "camera";
    case TrackSource::kMicrophone: return "microphone";
    case TrackSource::kScreenShare: return "screen_share";
    case TrackSource::kScreenShareAudio: return "screen_share_audio";
    // Leaves the switch to share the final return with integers cast to TrackSource that match no
    // enumerator.
    case TrackSource::kUnknown: break;
  }
  return "unknown";
}

const base::Error& ErrEndOfStream() {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  static const base::Error e = base::Error::New("EOF");
  return e;
}

const base::Error& ErrTrackClosed() {
  static const base::Error e = base::Error::New("room track is closed");
  return e;
}

const base::Error& ErrTrackRefused() {
  static const base::Error e = base::Error::New("refused by the room");
  return e;
}

namespace {

class UnavailableRoomClient : public RoomClient {
 public:
  base::Result<std::shared_ptr<Room>> Connect(const base::Context&, const std::string&, const std::string&,
                                              ConnectOptions) override {
    return Unavailable();
  }
  base::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const CodecCapability&) override { return Unavailable(); }

 private:
  static base::Error Unavailable() {
    return base::Error::New(std::string("room client: no networked room client in this build (set ") +
                            kRecordDirEnv + " to record rooms locally)");
  }
};

}  // namespace

std::shared_ptr<RoomClient> NewUnavailableRoomClient() { return std::make_shared<UnavailableRoomClient>(); }

std::shared_ptr<RoomClient> ChooseRoomClient(const base::Env& env, std::shared_ptr<RoomClient> networked,
                                             bool developerBuild) {
  // A value of only spaces counts as unset; without developerBuild the variable isn't even read.
  std::string dir = developerBuild ? base::TrimSpace(env.Get(kRecordDirEnv)) : std::string();
  // Wins even over a given networked client. The false turns off keepInMemory, so a long session
  // doesn't pile up per-sample detail in memory.
  if (!dir.empty()) return std::make_shared<RecordingRoomClient>(RecordingRoomClient::Options{dir, false});
  if (networked) return networked;
  return NewUnavailableRoomClient();
}

}  // namespace velmora::room
