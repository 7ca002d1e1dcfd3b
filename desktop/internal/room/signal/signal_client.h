// The room's signalling connection: protobuf messages over a WebSocket to
// "<url>/rtc", the join, track announcements, session descriptions, trickled
// candidates, pings at the interval the join response gives, and the end of
// the connection (the server's leave, a lost socket, missing pongs) reported
// once as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "livekit_signal.pb.h"

namespace velmora::room {

// The protocol version spoken at "/rtc", the same as the page's room client.
inline constexpr int kSignalProtocolVersion = 17;
inline constexpr const char* kSignalSdkName = "cpp";

struct SignalOptions {
  bool autoSubscribe = false;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds requestTimeout{10000};
};

struct SignalTarget {
  static constexpr int kPublisher = 0;
  static constexpr int kSubscriber = 1;
};

class SignalClient {
 public:
  struct Handlers {
    std::function<void(const std::string& sdp, uint32_t id)> onAnswer;  // publisher connection
    std::function<void(const std::string& sdp, uint32_t id)> onOffer;   // subscriber connection
    // target, m-line index (-1 when unknown), mid, "candidate:..." text
    std::function<void(int target, int mlineIndex, const std::string& mid, const std::string& candidate)> onTrickle;
    // Once, when the connection ends other than by Close().
    std::function<void(const base::Error& reason)> onDisconnected;
  };

  // The signalling URL with "/rtc" and its query (no token: the token goes in
  // the Authorization header).
  static std::string SignalURL(const std::string& url, const SignalOptions& options);

  [[nodiscard]] static base::Result<std::unique_ptr<SignalClient>> Connect(const std::string& url,
                                                                          const std::string& token,
                                                                          const SignalOptions& options,
                                                                          Handlers handlers);
  virtual ~SignalClient() = default;

  virtual const livekit::JoinResponse& Join() const = 0;
  // Announces a track and waits for the server's TrackPublished answer.
  [[nodiscard]] virtual base::Result<livekit::TrackInfo> AddTrack(const livekit::AddTrackRequest& request) = 0;
  [[nodiscard]] virtual base::Error SendOffer(const std::string& sdp, uint32_t id,
                                              const std::map<std::string, std::string>& midToTrackId) = 0;
  [[nodiscard]] virtual base::Error SendAnswer(const std::string& sdp, uint32_t id) = 0;
  [[nodiscard]] virtual base::Error SendTrickle(int target, int mlineIndex, const std::string& mid,
                                                const std::string& candidate) = 0;
  [[nodiscard]] virtual base::Error SendMute(const std::string& trackSid, bool muted) = 0;
  // Error once the connection has ended, with the reason it ended.
  virtual base::Error Disconnected() const = 0;
  // Sends a leave (when still connected) and closes the socket.
  virtual void Close() = 0;
};

}  // namespace velmora::room
