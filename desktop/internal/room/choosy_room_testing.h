// A room client for tests, over another client (a recording room, mostly):
// its rooms refuse the lines of some track sources as a networked room does
// when its answer gives that m-line port 0, and name the refusal as the
// networked client does; the next audioFailures sound publications fail as
// an unanswered offer does; and its tracks' direct writes fail while
// failWrites is set.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "internal/room/room.h"

namespace velmora::room::testing {

class ChoosyRoomClient : public RoomClient {
 public:
  explicit ChoosyRoomClient(std::shared_ptr<RoomClient> inner, std::set<TrackSource> refused = {})
      : inner_(std::move(inner)), refused_(std::move(refused)) {}

  std::atomic<bool> failWrites{false};
  std::atomic<int> refusedAsks{0};    // publications refused so far
  std::atomic<int> audioFailures{0};  // sound publications still to fail

  base::Result<std::shared_ptr<Room>> Connect(const base::Context& ctx, const std::string& url,
                                              const std::string& token, ConnectOptions options) override {
    auto r = inner_->Connect(ctx, url, token, std::move(options));
    if (!r.ok()) return r.error();
    return std::shared_ptr<Room>(std::make_shared<ChoosyRoom>(*r, *this));
  }

  base::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const CodecCapability& codec) override {
    auto t = inner_->NewLocalTrack(codec);
    if (!t.ok()) return t.error();
    return std::shared_ptr<LocalTrack>(std::make_shared<Track>(*t, failWrites));
  }

 private:
  struct Track : LocalTrack {
    Track(std::shared_ptr<LocalTrack> t, const std::atomic<bool>& fail) : inner(std::move(t)), failing(fail) {}
    std::string Id() const override { return inner->Id(); }
    CodecCapability Codec() const override { return inner->Codec(); }
    void OnBind(std::function<void()> callback) override { inner->OnBind(std::move(callback)); }
    base::Error StartWrite(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete) override {
      return inner->StartWrite(std::move(provider), std::move(onComplete));
    }
    void OnKeyFrameRequest(std::function<void()> callback) override { inner->OnKeyFrameRequest(std::move(callback)); }
    base::Error WriteSample(const Sample& sample) override {
      if (failing) return base::Error::New("webrtc sender push: flushing");
      return inner->WriteSample(sample);
    }
    void Close() override { inner->Close(); }
    std::shared_ptr<LocalTrack> inner;
    const std::atomic<bool>& failing;
  };

  struct ChoosyRoom : Room {
    ChoosyRoom(std::shared_ptr<Room> r, ChoosyRoomClient& c) : inner(std::move(r)), client(c) {}
    base::Result<std::shared_ptr<TrackPublication>> PublishTrack(std::shared_ptr<LocalTrack> track,
                                                                 const TrackPublicationOptions& o) override {
      const bool audio = track->Codec().mimeType.rfind("audio/", 0) == 0;
      if (client.refused_.count(o.source)) {
        client.refusedAsks++;
        return base::Error::Wrap(std::string("room: the ") + (audio ? "audio" : "video") + " track \"" + o.name +
                                     "\" was ",
                                 ErrTrackRefused());
      }
      if (audio && client.audioFailures > 0) {
        client.audioFailures--;
        return base::Error::New("room: no answer from the server for the publisher offer");
      }
      return inner->PublishTrack(std::static_pointer_cast<Track>(track)->inner, o);
    }
    base::Error UnpublishTrack(const std::string& sid) override { return inner->UnpublishTrack(sid); }
    void Disconnect() override { inner->Disconnect(); }
    std::shared_ptr<Room> inner;
    ChoosyRoomClient& client;
  };

  std::shared_ptr<RoomClient> inner_;
  const std::set<TrackSource> refused_;
};

}  // namespace velmora::room::testing
