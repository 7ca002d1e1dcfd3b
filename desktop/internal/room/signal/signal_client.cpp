/*
 * Opens the signalling WebSocket, waits for the server's join, then sends requests and pings until
 * the connection ends. Incoming bytes go through OnMessage and DecodeSignalMessage to the Handle
 * overload for their kind, which either stores the result under mu_ and wakes cv_ or calls a
 * handler. AwaitJoin, AddTrack and PingLoop sleep on that one condition variable and check the
 * shared state when woken. The first reason for the end is kept in ended_, which stops later sends
 * and waits. Close must run before the object goes, and the destructor sees to it.
 */
#include "internal/room/signal/signal_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <span>
#include <thread>

#include "internal/room/websocket/websocket.h"

namespace velmora::room {

namespace {

// Removes every trailing slash, so "/base/" and "/base" both lead to "/base/rtc", and a bare "/"
// becomes empty and leads to "/rtc".
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The name of one "name=value" query parameter.
std::string_view ParamName(std::string_view param) { return param.substr(0, param.find('=')); }

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Percent-encodes all but the unreserved characters: '+' (0x2B) becomes "%2B". Reading the text as
// unsigned char keeps the table index between 0 and 15 and the argument of isalnum in its allowed
// range.
std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The URL's path with "/" + path appended, its query's parameters but ours,
// then ours; the fragment dropped.
base::Result<WebSocketURL> WithSignalPath(const std::string& url, std::string_view signalPath,
                                          std::span<const std::pair<std::string, std::string>> ours) {
  auto parsed = ParseWebSocketURL(url);
  if (!parsed.ok()) return parsed.error();
  WebSocketURL u = std::move(*parsed);
  std::string_view target = u.target;
  // The fragment is cut before the search for '?', because a '?' inside a fragment does not begin
  // a query. The views made from here on point into u.target, so it must stay unchanged until the
  // new target is complete.
  target = target.substr(0, target.find('#'));
  auto q = target.find('?');
  std::string path = TrimSlash(std::string(target.substr(0, q)));
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string out = path + "/" + std::string(signalPath) + "?";
  bool first = true;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parameters, as in "a=1&&b=2", are dropped so that no doubled '&' is carried over.
    if (param.empty()) continue;
    bool replaced = false;
    // Names are compared whole, so "sdk=x" gives way to the client's own "sdk" while "sdk2=x"
    // stays.
    for (const auto& [name, value] : ours) replaced = replaced || ParamName(param) == name;
    if (replaced) continue;
    if (!first) out += '&';
    out += param;
    first = false;
  }
  for (const auto& [name, value] : ours) {
    if (!first) out += '&';
    // Values are added as they are, without escaping, so callers must pass text that is already
    // fit for a query.
    out += name + "=" + value;
    first = false;
  }
  u.target = std::move(out);
  return u;
}

std::string LeaveReasonText(const livekit::LeaveRequest& leave) {
  std::string name = livekit::DisconnectReason_Name(leave.reason());
  // The generated name is empty for a number the schema does not know, as a newer server may send;
  // the number itself is then the text.
  if (name.empty()) name = std::to_string(int(leave.reason()));
  return name;
}

// State shared between the caller, the socket's callbacks and the ping thread is guarded by mu_.
// Handlers are called without that lock, so they can send a reply from inside the call.
class Client final : public SignalClient {
 public:
  Client(SignalOptions options, Handlers handlers) : options_(options), handlers_(std::move(handlers)) {}

  ~Client() override { Close(); }

  base::Error Open(const std::string& url, const std::string& token) {
    auto target = SignalURL(url, options_);
    if (!target.ok()) return base::Error::Wrap("room signal url: ", target.error());
    // Joined at "/rtc": this client runs a publisher and a subscriber
    // connection, which is what a server expects of a client there.
    auto ws = Dial(WithAccessToken(std::move(*target), token), token);
    if (!ws.ok()) return base::Error::Wrap("room signal connect: ", ws.error());
    {
      // The callbacks are given to the socket before ws_ is set. What they learn is stored in
      // members, so a join handled before this point would still be found by AwaitJoin.
      std::lock_guard lock(mu_);
      ws_ = std::move(*ws);
    }
    return AwaitJoin();
  }

  base::Result<std::unique_ptr<WebSocketClient>> Dial(const WebSocketURL& target, const std::string& token) {
    WebSocketOptions wsOptions;
    wsOptions.connectTimeout = options_.connectTimeout;
    wsOptions.stop = options_.stop;
    wsOptions.headers.emplace_back("Authorization", "Bearer " + token);
    return WebSocketClient::Connect(
        target, wsOptions, [this](std::string_view m) { OnMessage(m); },
        [this](const base::Error& reason) { OnSocketClosed(reason); });
  }

  base::Error AwaitJoin() {
    // Taking and dropping mu_ before the notify closes a gap: a stop landing between the waiter's
    // check and its sleep would otherwise go unnoticed until the timeout. The callback must be set
    // up before the lock below, since it runs at once on this thread if the stop was already
    // requested, and it must be destroyed after that lock is released, since its destructor waits
    // for a running callback that needs mu_.
    std::stop_callback onStop(options_.stop, [this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const bool answered = cv_.wait_for(lock, options_.requestTimeout, [this] {
      return joined_ || !ended_.ok() || options_.stop.stop_requested();
    });
    // A join that has already arrived wins over a stop request. In each failure branch the lock is
    // released first, because Close takes mu_ itself.
    if (!joined_ && options_.stop.stop_requested()) {
      lock.unlock();
      Close();
      return base::Error::New("room signal connect: the join was cancelled");
    }
    if (!answered) {
      lock.unlock();
      Close();
      return base::Error::New("room signal connect: no join response from the server");
    }
    // What is left is a connection that ended before the join. If the join came and the loss
    // followed at once, this branch is skipped: the caller gets a joined client and learns of the
    // loss through onDisconnected or Disconnected.
    if (!joined_) {
      base::Error why = ended_;
      lock.unlock();
      Close();
      return base::Error::Wrap("room signal connect: ", why);
    }
    // Pings as the join response sets them: none without an interval, and
    // without a timeout no loss for want of pongs.
    interval_ = std::chrono::seconds(std::max(0, join_.ping_interval()));
    timeout_ = std::chrono::seconds(std::max(0, join_.ping_timeout()));
    // Counting starts at the join, so the first pong has the full timeout to arrive.
    lastPong_ = std::chrono::steady_clock::now();
    lock.unlock();
    // Started last, because the loop reads the interval, the timeout and lastPong_ set above.
    if (interval_.count() > 0) pinger_ = std::thread([this] { PingLoop(); });
    return {};
  }

  // Refers to the client's own copy, so the reference must not outlive the client.
  const livekit::JoinResponse& Join() const override { return join_; }

  base::Result<livekit::TrackInfo> AddTrack(const livekit::AddTrackRequest& request) override {
    livekit::SignalRequest req;
    *req.mutable_add_track() = request;
    if (auto err = Send(req)) return err;
    // The lock is not held between the send and this wait. An answer that arrives in between is
    // kept in published_ under its cid, and the wait then returns at once.
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, options_.requestTimeout,
                            [&] { return published_.count(request.cid()) > 0 || !ended_.ok(); });
    // Looked at before ended_, so an answer that came just ahead of a loss is still handed over.
    // Erasing the entry lets a later request with the same cid wait for its own answer.
    if (published_.count(request.cid())) {
      livekit::TrackInfo info = published_[request.cid()];
      published_.erase(request.cid());
      return info;
    }
    if (!ended_.ok()) return ended_;
    (void)got;
    return base::Error::New("room signal: no track published answer for track \"" + request.name() + "\"");
  }

  base::Error SendOffer(const std::string& sdp, uint32_t id, const std::map<std::string, std::string>& midToTrackId) override {
    livekit::SignalRequest req;
    auto* d = req.mutable_offer();
    d->set_type("offer");
    d->set_sdp(sdp);
    d->set_id(id);
    for (const auto& [mid, track] : midToTrackId) (*d->mutable_mid_to_track_id())[mid] = track;
    return Send(req);
  }

  base::Error SendAnswer(const std::string& sdp, uint32_t id) override {
    livekit::SignalRequest req;
    auto* d = req.mutable_answer();
    d->set_type("answer");
    d->set_sdp(sdp);
    d->set_id(id);
    return Send(req);
  }

  base::Error SendTrickle(int target, int mlineIndex, const std::string& mid, const std::string& candidate) override {
    nlohmann::json init = {{"candidate", candidate}, {"sdpMLineIndex", mlineIndex}, {"sdpMid", mid}};
    livekit::SignalRequest req;
    auto* t = req.mutable_trickle();
    t->set_candidateinit(init.dump());
    // Any value other than kSubscriber is sent as the publisher's.
    t->set_target(target == SignalTarget::kSubscriber ? livekit::SUBSCRIBER : livekit::PUBLISHER);
    return Send(req);
  }

  base::Error SendMute(const std::string& trackSid, bool muted) override {
    livekit::SignalRequest req;
    req.mutable_mute()->set_sid(trackSid);
    req.mutable_mute()->set_muted(muted);
    return Send(req);
  }

  base::Error SendSubscriptionPermission(bool allParticipants) override {
    livekit::SignalRequest req;
    req.mutable_subscription_permission()->set_all_participants(allParticipants);
    return Send(req);
  }

  base::Error Disconnected() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

  void Close() override {
    bool lost = false;
    {
      std::lock_guard lock(mu_);
      // The first call does the work; a later one returns at once.
      if (closed_) return;
      closed_ = true;
      // Must be read before ended_ is filled in below, or a connection that was lost would look
      // the same as one closed here.
      lost = !ended_.ok();
      if (ended_.ok()) ended_ = base::Error::New("room signal connection is closed");
    }
    // Wakes the ping loop and any AddTrack still waiting, which then returns the closing error.
    cv_.notify_all();
    // Joined without holding mu_, because the loop needs that lock to leave its wait.
    if (pinger_.joinable()) pinger_.join();
    std::unique_ptr<WebSocketClient> ws;
    {
      // The socket is moved out under the lock and closed outside it, so a callback that needs
      // mu_, such as OnSocketClosed, is not blocked by this thread.
      std::lock_guard lock(mu_);
      ws = std::move(ws_);
    }
    // A connection already lost (no pong, the server's leave) gets no leave
    // and close handshake: a stalled server would hold the caller for the
    // handshake's bound before the loss is reported.
    if (ws && lost) {
      ws->Abort();
    } else if (ws) {
      if (ws->IsOpen()) {
        // Sent on the socket directly: Send would refuse it, since ended_ is already set.
        livekit::SignalRequest req;
        req.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
        req.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
        (void)ws->Send(req.SerializeAsString());
      }
      ws->Close();
    }
  }

 private:
  base::Error Send(const livekit::SignalRequest& req) {
    // Held during the socket's send as well, so Close cannot take ws_ away in the middle. A caller
    // must not hold mu_ already.
    std::lock_guard lock(mu_);
    if (!ended_.ok()) return ended_;
    if (!ws_) return base::Error::New("room signal connection is not open");
    return ws_->Send(req.SerializeAsString());
  }

  void OnMessage(std::string_view bytes) {
    auto decoded = DecodeSignalMessage(bytes);
    // One bad message is logged and dropped; the connection goes on.
    if (!decoded.ok()) {
      if (handlers_.onLog) handlers_.onLog("room signal: skipped a malformed server message: " + decoded.error().message());
      return;
    }
    // The variant's type picks the overload, so a new kind of message needs a Handle of its own to
    // compile. The reference is not const, which lets the overloads move the contents out.
    std::visit([this](auto& m) { Handle(m); }, *decoded);
  }

  void Handle(std::monostate&) {}
  void Handle(livekit::JoinResponse& join) {
    std::lock_guard lock(mu_);
    join_ = std::move(join);
    joined_ = true;
    cv_.notify_all();
  }
  void Handle(SignalTrackPublished& published) {
    std::lock_guard lock(mu_);
    published_[published.cid] = std::move(published.track);
    cv_.notify_all();
  }
  void Handle(SignalSessionDescription& d) {
    const auto& handler = d.offer ? handlers_.onOffer : handlers_.onAnswer;
    if (handler) handler(d.sdp, d.id);
  }
  void Handle(TrickleCandidate& c) {
    if (handlers_.onTrickle) handlers_.onTrickle(c.target, c.mlineIndex, c.mid, c.candidate);
  }
  void Handle(SignalPong& pong) {
    std::lock_guard lock(mu_);
    // Either form of pong proves the connection alive, but only one that carries a timestamp gives
    // a round trip.
    lastPong_ = std::chrono::steady_clock::now();
    // Both times come from the system clock: a ping stamped 1000 and answered at 1040 gives 40 ms.
    // If the clock was set back in between, the negative difference becomes 0.
    if (pong.lastPingTimestamp > 0) rttMs_ = std::max<int64_t>(0, NowMs() - pong.lastPingTimestamp);
  }

  // Wall-clock time, since the value is sent to the server. The pong timeout uses the steady
  // clock, which clock changes do not move.
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void Handle(SignalLeave& leave) { End(base::Error::New("room server ended the connection: " + leave.reason)); }

  // A close without an error still becomes one here, because an ok ended_ means the connection is
  // alive.
  void OnSocketClosed(const base::Error& reason) {
    End(reason.ok() ? base::Error::New("room signal connection is closed")
                    : base::Error::Wrap("room signal connection lost: ", reason));
  }

  void End(base::Error reason) {
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      // The first reason stays: a server's leave followed by the socket closing is reported as the
      // leave, and just once.
      if (ended_.ok()) {
        ended_ = reason;
        // Before the join the failure goes back through Connect, and after Close the caller knows
        // already, so the handler is called in neither case.
        notify = joined_ && !closed_;
      }
    }
    cv_.notify_all();
    if (notify && handlers_.onDisconnected) handlers_.onDisconnected(reason);
  }

  void PingLoop() {
    std::unique_lock lock(mu_);
    // mu_ is held through the loop except during the wait. The wait comes first, so the first ping
    // goes out one interval after the join.
    while (!closed_ && ended_.ok()) {
      cv_.wait_for(lock, interval_, [this] { return closed_ || !ended_.ok(); });
      if (closed_ || !ended_.ok()) return;
      // Checked once per interval, so a loss is noticed at the first wake past the timeout: with
      // 10 s and 25 s and no pong, the wakes at 10 and 20 s still ping and the one at 30 s ends
      // the connection.
      if (timeout_.count() > 0 && std::chrono::steady_clock::now() - lastPong_ > timeout_) {
        // End takes mu_ itself and may call a handler, so the lock is given up first.
        lock.unlock();
        End(base::Error::New("room signal connection lost: no pong within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) + " s"));
        return;
      }
      // Both forms, as the page's client sends them: the bare timestamp for
      // older servers, and the request that carries the round trip measured
      // from the last answer to it.
      const int64_t now = NowMs();
      livekit::SignalRequest ping, pingReq;
      ping.set_ping(now);
      pingReq.mutable_ping_req()->set_timestamp(now);
      pingReq.mutable_ping_req()->set_rtt(rttMs_);
      // Uses the socket directly because Send would lock mu_ a second time. The results are
      // ignored here; a dead connection is noticed by the socket's callback or by the pong check.
      if (ws_) (void)ws_->Send(ping.SerializeAsString());
      if (ws_) (void)ws_->Send(pingReq.SerializeAsString());
    }
  }

  SignalOptions options_;
  Handlers handlers_;
  mutable std::mutex mu_;
  // Shared by waits for different things, so it is notified with notify_all and each wait has its
  // own condition.
  std::condition_variable cv_;
  std::unique_ptr<WebSocketClient> ws_;
  livekit::JoinResponse join_;
  bool joined_ = false;
  bool closed_ = false;
  // Ok while the connection lives, then set once to the reason it ended and not changed again.
  base::Error ended_;
  // Answers not yet collected by AddTrack, by the cid the client chose.
  std::map<std::string, livekit::TrackInfo> published_;
  std::chrono::steady_clock::duration interval_{std::chrono::seconds(5)};
  std::chrono::steady_clock::duration timeout_{std::chrono::seconds(15)};
  std::chrono::steady_clock::time_point lastPong_;
  int64_t rttMs_ = 0;
  std::thread pinger_;
};

}  // namespace

base::Result<TrickleCandidate> ParseCandidateInit(std::string_view json, int target) {
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // fails the next check.
  auto init = nlohmann::json::parse(json, nullptr, false);
  if (!init.is_object()) return base::Error::New("trickle candidate init is not a JSON object");
  TrickleCandidate c;
  c.target = target;
  auto candidate = init.find("candidate");
  if (candidate == init.end() || !candidate->is_string()) {
    return base::Error::New("trickle candidate init has no \"candidate\" text");
  }
  c.candidate = candidate->get<std::string>();
  // A missing or null index keeps the default of -1, which is different from a valid index 0.
  if (auto mline = init.find("sdpMLineIndex"); mline != init.end() && !mline->is_null()) {
    // The type is checked before the value is read, since get throws on text. 1.0 is refused as
    // well, being a float in JSON terms.
    if (!mline->is_number_integer() || mline->get<int64_t>() < 0 || mline->get<int64_t>() > 65535) {
      return base::Error::New("trickle candidate init has a malformed \"sdpMLineIndex\"");
    }
    c.mlineIndex = int(mline->get<int64_t>());
  }
  if (auto mid = init.find("sdpMid"); mid != init.end() && !mid->is_null()) {
    if (!mid->is_string()) return base::Error::New("trickle candidate init has a malformed \"sdpMid\"");
    c.mid = mid->get<std::string>();
  }
  return c;
}

base::Result<SignalMessage> DecodeSignalMessage(std::string_view bytes) {
  livekit::SignalResponse res;
  // The parser takes its length as an int, so a larger size is refused before the cast could cut
  // it short.
  if (bytes.size() > size_t(std::numeric_limits<int>::max()) || !res.ParseFromArray(bytes.data(), int(bytes.size()))) {
    return base::Error::New("not a signal response");
  }
  switch (res.message_case()) {
    case livekit::SignalResponse::kJoin:
      return SignalMessage(std::move(*res.mutable_join()));
    case livekit::SignalResponse::kTrackPublished:
      return SignalMessage(SignalTrackPublished{res.track_published().cid(), res.track_published().track()});
    case livekit::SignalResponse::kAnswer:
      return SignalMessage(SignalSessionDescription{false, res.answer().sdp(), res.answer().id()});
    case livekit::SignalResponse::kOffer:
      return SignalMessage(SignalSessionDescription{true, res.offer().sdp(), res.offer().id()});
    case livekit::SignalResponse::kTrickle: {
      int target = res.trickle().target() == livekit::SUBSCRIBER ? SignalTarget::kSubscriber : SignalTarget::kPublisher;
      auto c = ParseCandidateInit(res.trickle().candidateinit(), target);
      // A bad candidate fails the whole message, so OnMessage logs it and no handler sees a
      // half-read one.
      if (!c.ok()) return c.error();
      return SignalMessage(std::move(*c));
    }
    case livekit::SignalResponse::kPong:
      return SignalMessage(SignalPong{});
    case livekit::SignalResponse::kPongResp:
      return SignalMessage(SignalPong{res.pong_resp().last_ping_timestamp()});
    case livekit::SignalResponse::kLeave:
      return SignalMessage(SignalLeave{LeaveReasonText(res.leave())});
    default:
      // Kinds not acted on are no error, so a server that sends them does not fill the log.
      return SignalMessage(std::monostate{});
  }
}

base::Result<WebSocketURL> SignalClient::SignalURL(const std::string& url, const SignalOptions& options) {
  const std::pair<std::string, std::string> ours[] = {
      {"auto_subscribe", options.autoSubscribe ? "1" : "0"},
      {"sdk", kSignalSdkName},
      {"version", kSignalSdkVersion},
      {"protocol", std::to_string(kSignalProtocolVersion)},
      {"client_protocol", std::to_string(kSignalClientProtocol)},
  };
  return WithSignalPath(url, "rtc", ours);
}

WebSocketURL SignalClient::WithAccessToken(WebSocketURL url, const std::string& token) {
  // Otherwise the URL comes back unchanged, and the token travels in the header alone.
  if (token.empty() || !(url.tls || IsLoopbackHost(url.host))) return url;
  // A target from SignalURL already has a query, so '&' is used; '?' serves a URL without one. The
  // fragment must be gone by now, or the token would end up inside it.
  url.target += url.target.find('?') == std::string::npos ? '?' : '&';
  url.target += "access_token=" + QueryEscape(token);
  return url;
}

base::Result<std::unique_ptr<SignalClient>> SignalClient::Connect(const std::string& url, const std::string& token,
                                                                 const SignalOptions& options, Handlers handlers) {
  auto client = std::make_unique<Client>(options, std::move(handlers));
  // On failure the client is destroyed on return. Open may have closed it already, which is fine
  // because a second Close does nothing.
  if (auto err = client->Open(url, token)) return err;
  return std::unique_ptr<SignalClient>(std::move(client));
}

}  // namespace velmora::room
