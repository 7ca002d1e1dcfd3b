#include "internal/room/signal/signal_client.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/room/websocket/websocket.h"

namespace velmora::room {

namespace {

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string LeaveReasonText(const livekit::LeaveRequest& leave) {
  std::string name = livekit::DisconnectReason_Name(leave.reason());
  if (name.empty()) name = std::to_string(int(leave.reason()));
  return name;
}

class Client final : public SignalClient {
 public:
  Client(SignalOptions options, Handlers handlers) : options_(options), handlers_(std::move(handlers)) {}

  ~Client() override { Close(); }

  base::Error Open(const std::string& url, const std::string& token) {
    auto parsed = ParseWebSocketURL(SignalURL(url, options_));
    if (!parsed.ok()) return base::Error::Wrap("room signal url: ", parsed.error());
    WebSocketOptions wsOptions;
    wsOptions.connectTimeout = options_.connectTimeout;
    wsOptions.headers.emplace_back("Authorization", "Bearer " + token);
    auto ws = WebSocketClient::Connect(
        *parsed, wsOptions, [this](std::string_view m) { OnMessage(m); },
        [this](const base::Error& reason) { OnSocketClosed(reason); });
    if (!ws.ok()) return base::Error::Wrap("room signal connect: ", ws.error());
    {
      std::lock_guard lock(mu_);
      ws_ = std::move(*ws);
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, options_.requestTimeout, [this] { return joined_ || !ended_.ok(); })) {
      lock.unlock();
      Close();
      return base::Error::New("room signal connect: no join response from the server");
    }
    if (!joined_) {
      base::Error why = ended_;
      lock.unlock();
      Close();
      return base::Error::Wrap("room signal connect: ", why);
    }
    interval_ = std::chrono::seconds(join_.ping_interval() > 0 ? join_.ping_interval() : 5);
    timeout_ = std::chrono::seconds(join_.ping_timeout() > 0 ? join_.ping_timeout() : 15);
    lastPong_ = std::chrono::steady_clock::now();
    lock.unlock();
    pinger_ = std::thread([this] { PingLoop(); });
    return {};
  }

  const livekit::JoinResponse& Join() const override { return join_; }

  base::Result<livekit::TrackInfo> AddTrack(const livekit::AddTrackRequest& request) override {
    livekit::SignalRequest req;
    *req.mutable_add_track() = request;
    if (auto err = Send(req)) return err;
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, options_.requestTimeout,
                            [&] { return published_.count(request.cid()) > 0 || !ended_.ok(); });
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
    t->set_target(target == SignalTarget::kSubscriber ? livekit::SUBSCRIBER : livekit::PUBLISHER);
    return Send(req);
  }

  base::Error SendMute(const std::string& trackSid, bool muted) override {
    livekit::SignalRequest req;
    req.mutable_mute()->set_sid(trackSid);
    req.mutable_mute()->set_muted(muted);
    return Send(req);
  }

  base::Error Disconnected() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (ended_.ok()) ended_ = base::Error::New("room signal connection is closed");
    }
    cv_.notify_all();
    if (pinger_.joinable()) pinger_.join();
    std::unique_ptr<WebSocketClient> ws;
    {
      std::lock_guard lock(mu_);
      ws = std::move(ws_);
    }
    if (ws) {
      if (ws->IsOpen()) {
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
    std::lock_guard lock(mu_);
    if (!ended_.ok()) return ended_;
    if (!ws_) return base::Error::New("room signal connection is not open");
    return ws_->Send(req.SerializeAsString());
  }

  void OnMessage(std::string_view bytes) {
    livekit::SignalResponse res;
    if (!res.ParseFromArray(bytes.data(), int(bytes.size()))) return;
    switch (res.message_case()) {
      case livekit::SignalResponse::kJoin: {
        std::lock_guard lock(mu_);
        join_ = res.join();
        joined_ = true;
        cv_.notify_all();
        return;
      }
      case livekit::SignalResponse::kTrackPublished: {
        std::lock_guard lock(mu_);
        published_[res.track_published().cid()] = res.track_published().track();
        cv_.notify_all();
        return;
      }
      case livekit::SignalResponse::kAnswer:
        if (handlers_.onAnswer) handlers_.onAnswer(res.answer().sdp(), res.answer().id());
        return;
      case livekit::SignalResponse::kOffer:
        if (handlers_.onOffer) handlers_.onOffer(res.offer().sdp(), res.offer().id());
        return;
      case livekit::SignalResponse::kTrickle: {
        auto init = nlohmann::json::parse(res.trickle().candidateinit(), nullptr, false);
        if (!init.is_object() || !init.contains("candidate") || !init["candidate"].is_string()) return;
        int mline = init.value("sdpMLineIndex", -1);
        std::string mid = init.contains("sdpMid") && init["sdpMid"].is_string() ? init["sdpMid"].get<std::string>() : "";
        int target = res.trickle().target() == livekit::SUBSCRIBER ? SignalTarget::kSubscriber : SignalTarget::kPublisher;
        if (handlers_.onTrickle) handlers_.onTrickle(target, mline, mid, init["candidate"].get<std::string>());
        return;
      }
      case livekit::SignalResponse::kPong:
      case livekit::SignalResponse::kPongResp: {
        std::lock_guard lock(mu_);
        lastPong_ = std::chrono::steady_clock::now();
        return;
      }
      case livekit::SignalResponse::kLeave:
        End(base::Error::New("room server ended the connection: " + LeaveReasonText(res.leave())));
        return;
      default:
        return;
    }
  }

  void OnSocketClosed(const base::Error& reason) {
    End(reason.ok() ? base::Error::New("room signal connection is closed")
                    : base::Error::Wrap("room signal connection lost: ", reason));
  }

  void End(base::Error reason) {
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      if (ended_.ok()) {
        ended_ = reason;
        notify = joined_ && !closed_;
      }
    }
    cv_.notify_all();
    if (notify && handlers_.onDisconnected) handlers_.onDisconnected(reason);
  }

  void PingLoop() {
    std::unique_lock lock(mu_);
    while (!closed_ && ended_.ok()) {
      cv_.wait_for(lock, interval_, [this] { return closed_ || !ended_.ok(); });
      if (closed_ || !ended_.ok()) return;
      if (std::chrono::steady_clock::now() - lastPong_ > timeout_) {
        lock.unlock();
        End(base::Error::New("room signal connection lost: no pong within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) + " s"));
        return;
      }
      livekit::SignalRequest ping;
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      ping.mutable_ping_req()->set_timestamp(now);
      if (ws_) (void)ws_->Send(ping.SerializeAsString());
    }
  }

  SignalOptions options_;
  Handlers handlers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<WebSocketClient> ws_;
  livekit::JoinResponse join_;
  bool joined_ = false;
  bool closed_ = false;
  base::Error ended_;
  std::map<std::string, livekit::TrackInfo> published_;
  std::chrono::steady_clock::duration interval_{std::chrono::seconds(5)};
  std::chrono::steady_clock::duration timeout_{std::chrono::seconds(15)};
  std::chrono::steady_clock::time_point lastPong_;
  std::thread pinger_;
};

}  // namespace

std::string SignalClient::SignalURL(const std::string& url, const SignalOptions& options) {
  std::string base = TrimSlash(url);
  return base + "/rtc?auto_subscribe=" + (options.autoSubscribe ? "1" : "0") + "&sdk=" + kSignalSdkName +
         "&version=1.0.0&protocol=" + std::to_string(kSignalProtocolVersion);
}

base::Result<std::unique_ptr<SignalClient>> SignalClient::Connect(const std::string& url, const std::string& token,
                                                                 const SignalOptions& options, Handlers handlers) {
  auto client = std::make_unique<Client>(options, std::move(handlers));
  if (auto err = client->Open(url, token)) return err;
  return std::unique_ptr<SignalClient>(std::move(client));
}

}  // namespace velmora::room
