// The room's signalling connection: protobuf messages over a WebSocket, the
// join, track announcements, session descriptions, trickled candidates, pings
// at the interval the join response gives, and the end of the connection (the
// server's leave, a lost socket, missing pongs) reported once as an error.
// The join goes to "<url>/rtc" with the client's parameters in the query
// (the path of clients with a publisher and a subscriber connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/room/websocket/websocket.h"
#include "livekit_signal.pb.h"

namespace velmora::room {

// The protocol version spoken: the one whose data channels the client opens
// in band (later versions open them negotiated, on one peer connection).
inline constexpr int kSignalProtocolVersion = 17;
// What the client takes part in of the exchanges between clients (remote
// calls, data streams): none, so other clients use their first forms with it.
inline constexpr int kSignalClientProtocol = 0;
inline constexpr const char* kSignalSdkName = "cpp";
inline constexpr const char* kSignalSdkVersion = "1.0.0";

struct SignalOptions {
  bool autoSubscribe = false;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds requestTimeout{10000};
  // A stop requested on it ends the wait for the join response at once.
  std::stop_token stop;
};

struct SignalTarget {
  static constexpr int kPublisher = 0;
  static constexpr int kSubscriber = 1;
};

// A candidate trickled by the server: target, m-line index (-1 when the
// server gave none), mid (empty when none) and the "candidate:..." text.
struct TrickleCandidate {
  int target = SignalTarget::kPublisher;
  int mlineIndex = -1;
  std::string mid;
  std::string candidate;
};

// One server message in the form the client acts on. Kinds the client does
// not act on come out as std::monostate.
struct SignalSessionDescription {
  bool offer = false;  // else an answer
  std::string sdp;
  uint32_t id = 0;
};
struct SignalTrackPublished {
  std::string cid;
  livekit::TrackInfo track;
};
// A pong; lastPingTimestamp is the timestamp of the ping it answers (0 for
// the older form, which gives none).
struct SignalPong {
  int64_t lastPingTimestamp = 0;
};
struct SignalLeave {
  std::string reason;  // the disconnect reason's name
};
using SignalMessage = std::variant<std::monostate, livekit::JoinResponse, SignalTrackPublished,
                                   SignalSessionDescription, TrickleCandidate, SignalPong, SignalLeave>;

// Reads the JSON candidate init of a trickle message. "candidate" must be a
// string; "sdpMLineIndex" a non-negative integer or null, "sdpMid" a string
// or null, when present.
[[nodiscard]] base::Result<TrickleCandidate> ParseCandidateInit(std::string_view json, int target);

// Decodes one binary message from the server, checking every field the
// client reads; an error names what was malformed.
[[nodiscard]] base::Result<SignalMessage> DecodeSignalMessage(std::string_view bytes);

class SignalClient {
 public:
  struct Handlers {
    std::function<void(const std::string& sdp, uint32_t id)> onAnswer;  // publisher connection
    std::function<void(const std::string& sdp, uint32_t id)> onOffer;   // subscriber connection
    // target, m-line index (-1 when unknown), mid, "candidate:..." text
    std::function<void(int target, int mlineIndex, const std::string& mid, const std::string& candidate)> onTrickle;
    // Once, when the connection ends other than by Close().
    std::function<void(const base::Error& reason)> onDisconnected;
    // Diagnostic lines (malformed server messages, which are skipped).
    std::function<void(const std::string& line)> onLog;
  };

  // The signalling URL: "/rtc" appended to the URL's path, the client's
  // parameters added to its query (replacing ones of the same name), the
  // fragment dropped. No token: the token goes in the Authorization header.
  [[nodiscard]] static base::Result<WebSocketURL> SignalURL(const std::string& url, const SignalOptions& options);

  // The signalling URL with the token also in its "access_token" query
  // parameter, as servers that read only the query need it: only over TLS or
  // to a loopback host, where nobody on the path reads the URL. Never log it.
  [[nodiscard]] static WebSocketURL WithAccessToken(WebSocketURL url, const std::string& token);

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
  // Who may subscribe to the participant's tracks: everyone, or (false) only
  // those a later permission names.
  [[nodiscard]] virtual base::Error SendSubscriptionPermission(bool allParticipants) = 0;
  // Error once the connection has ended, with the reason it ended.
  virtual base::Error Disconnected() const = 0;
  // Sends a leave (when still connected) and closes the socket.
  virtual void Close() = 0;
};

}  // namespace velmora::room
