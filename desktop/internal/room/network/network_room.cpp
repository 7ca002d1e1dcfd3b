#include "internal/room/network/network_room.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/base/task_queue.h"
#include "internal/room/key_frame_gate.h"
#include "internal/room/network/sample_timeline.h"
#include "internal/room/network/sdp_text.h"
#include "internal/room/signal/signal_client.h"
#include "internal/room/webrtc/peer_connection.h"

namespace velmora::room {

namespace {

std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), bytes);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using base::TaskQueue;

class NetworkLocalTrack final : public LocalTrack, public std::enable_shared_from_this<NetworkLocalTrack> {
 public:
  explicit NetworkLocalTrack(CodecCapability codec)
      : id_("TR_" + RandomHex(8)),
        codec_(std::move(codec)),
        gate_(codec_.mimeType),
        timeline_(base::ToLower(codec_.mimeType).rfind("video/", 0) == 0) {}
  ~NetworkLocalTrack() override { Close(); }

  std::string Id() const override { return id_; }
  CodecCapability Codec() const override { return codec_; }

  void OnBind(std::function<void()> callback) override {
    std::shared_ptr<TaskQueue> queue;
    {
      std::lock_guard lock(mu_);
      bindCallback_ = callback;
      if (sender_) queue = queue_;
    }
    if (queue && callback) queue->Post(callback);
  }

  base::Error StartWrite(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete) override {
    if (!provider) return base::Error::New("room track: no sample provider");
    std::lock_guard lock(mu_);
    if (closed_) return ErrTrackClosed();
    if (writerRunning_) return base::Error::New("room track: a writer already runs");
    if (writer_.joinable()) writer_.join();
    writerRunning_ = true;
    provider_ = provider;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancelWriter_ = cancel;
    bool bound = sender_ != nullptr;
    writer_ = std::thread([this, provider, ctx = ctx, onComplete, bound] {
      if (bound) provider->OnBind();
      for (;;) {
        auto sample = provider->NextSample(ctx);
        if (!sample.ok() || ctx.Done()) break;
        if (!sample->data) continue;
        Sample s{std::span<const uint8_t>(sample->data->data(), sample->data->size()), sample->duration,
                 sample->level};
        if (auto err = WriteSample(s); err.Is(ErrTrackClosed())) break;
      }
      {
        std::lock_guard doneLock(mu_);
        writerRunning_ = false;
      }
      if (onComplete) onComplete();
    });
    return {};
  }

  base::Error WriteSample(const Sample& sample) override {
    std::shared_ptr<RtcMediaSender> sender;
    int64_t pts = 0;
    std::function<void()> askKeyFrame;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrTrackClosed();
      if (!lost_.ok()) return lost_;
      if (!sender_) return base::Error::New("room track is not published");
      if (sample.data.empty()) return base::Error::New("room track: empty sample");
      auto verdict = gate_.Admit(sample.data);
      if (verdict.pass) {
        sender = sender_;
        pts = timeline_.Next(sender->RunningTimeNs(), sample.duration.count());
      } else if (verdict.requestKeyFrame) {
        askKeyFrame = keyFrame_;
      }
    }
    if (!sender) {
      // A unit the stream cannot begin with is left out without an error:
      // the writer goes on and the key frame asked for follows.
      if (askKeyFrame) askKeyFrame();
      return {};
    }
    std::optional<RtcAudioLevel> level;
    if (sample.level) level = RtcAudioLevel{std::min<uint8_t>(sample.level->dBovDown, 127), sample.level->voice};
    return sender->Push(sample.data.data(), sample.data.size(), pts, sample.duration.count(), level);
  }

  void Close() override {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cancel = cancelWriter_;
    }
    if (cancel) cancel();
    if (writer_.joinable()) {
      if (std::this_thread::get_id() == writer_.get_id()) {
        writer_.detach();
      } else {
        writer_.join();
      }
    }
  }

  // The room bound the track to its publisher connection.
  void Bind(std::shared_ptr<RtcMediaSender> sender, std::shared_ptr<TaskQueue> queue) {
    std::function<void()> cb;
    std::function<void()> askKeyFrame;
    std::shared_ptr<SampleProvider> provider;
    {
      std::lock_guard lock(mu_);
      sender_ = std::move(sender);
      if (keyFrame_) sender_->OnKeyFrameRequest(keyFrame_);
      // The stream begins with a key frame: one is asked for now and the
      // units before it are held back.
      if (gate_.Arm()) askKeyFrame = keyFrame_;
      queue_ = queue;
      lost_ = base::Error();
      timeline_.Reset();
      cb = bindCallback_;
      provider = writerRunning_ ? provider_ : nullptr;
    }
    if (askKeyFrame) queue->Post(askKeyFrame);
    if (provider) provider->OnBind();
    if (cb) queue->Post(cb);
  }

  // Unpublished or the room ended (reason set when the room was lost).
  void Unbind(base::Error reason) {
    std::shared_ptr<SampleProvider> provider;
    {
      std::lock_guard lock(mu_);
      if (!sender_) return;
      sender_.reset();
      lost_ = reason;
      provider = writerRunning_ ? provider_ : nullptr;
    }
    if (provider) provider->OnUnbind();
  }

  bool Published() const {
    std::lock_guard lock(mu_);
    return sender_ != nullptr;
  }

  void OnKeyFrameRequest(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    keyFrame_ = std::move(callback);
    if (sender_) sender_->OnKeyFrameRequest(keyFrame_);
  }

 private:
  const std::string id_;
  const CodecCapability codec_;
  mutable std::mutex mu_;
  std::shared_ptr<RtcMediaSender> sender_;
  std::shared_ptr<TaskQueue> queue_;
  std::function<void()> bindCallback_;
  std::function<void()> keyFrame_;
  std::shared_ptr<SampleProvider> provider_;
  std::function<void()> cancelWriter_;
  std::thread writer_;
  bool writerRunning_ = false;
  bool closed_ = false;
  base::Error lost_;
  KeyFrameGate gate_;
  SampleTimeline timeline_;
};

class NetworkPublication final : public TrackPublication {
 public:
  NetworkPublication(std::string sid, std::string name, std::shared_ptr<NetworkLocalTrack> track,
                     std::shared_ptr<RtcMediaSender> sender)
      : sid_(std::move(sid)), name_(std::move(name)), track_(std::move(track)), sender_(std::move(sender)) {}
  std::string Sid() const override { return sid_; }
  std::string Name() const override { return name_; }
  std::shared_ptr<LocalTrack> Track() const override { return track_; }
  std::shared_ptr<NetworkLocalTrack> NetworkTrack() const { return track_; }
  std::shared_ptr<RtcMediaSender> Sender() const { return sender_; }

 private:
  std::string sid_, name_;
  std::shared_ptr<NetworkLocalTrack> track_;
  std::shared_ptr<RtcMediaSender> sender_;
};

std::string SimulcastCodecName(const std::string& mime) {
  std::string m = base::ToLower(mime);
  auto slash = m.find('/');
  return slash == std::string::npos ? m : m.substr(slash + 1);
}

class NetworkRoom final : public Room, public std::enable_shared_from_this<NetworkRoom> {
 public:
  NetworkRoom(NetworkRoomOptions options, RoomEvents events)
      : options_(options), events_(std::move(events)), queue_(std::make_shared<TaskQueue>()),
        log_(options_.log ? options_.log : [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }) {}

  ~NetworkRoom() override { Disconnect(); }

  base::Error Open(const base::Context& ctx, const std::string& url, const std::string& token, bool autoSubscribe) {
    SignalOptions so;
    so.autoSubscribe = autoSubscribe;
    so.connectTimeout = options_.connectTimeout;
    so.requestTimeout = options_.publishTimeout;
    so.stop = ctx.StopToken();
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::ErrDeadlineExceeded();
      so.connectTimeout = std::min(so.connectTimeout, left);
    }
    if (auto err = ctx.Err()) return err;
    std::weak_ptr<NetworkRoom> weak = weak_from_this();
    SignalClient::Handlers h;
    h.onAnswer = [weak](const std::string& sdp, uint32_t id) {
      if (auto self = weak.lock()) self->OnAnswer(sdp, id);
    };
    h.onOffer = [weak](const std::string& sdp, uint32_t id) {
      if (auto self = weak.lock()) self->queue_->Post([weak, sdp, id] {
        if (auto s = weak.lock()) s->AnswerSubscriber(sdp, id);
      });
    };
    h.onTrickle = [weak](int target, int mline, const std::string& mid, const std::string& candidate) {
      if (auto self = weak.lock()) self->OnRemoteCandidate(target, mline, mid, candidate);
    };
    h.onDisconnected = [weak](const base::Error& reason) {
      if (auto self = weak.lock()) self->PostLost(reason);
    };
    h.onLog = log_;
    auto signal = SignalClient::Connect(url, token, so, std::move(h));
    if (!signal.ok()) return signal.error();
    std::lock_guard lock(mu_);
    signal_ = std::shared_ptr<SignalClient>(std::move(*signal));
    return {};
  }

  base::Result<std::shared_ptr<TrackPublication>> PublishTrack(std::shared_ptr<LocalTrack> track,
                                                               const TrackPublicationOptions& options) override {
    auto local = std::dynamic_pointer_cast<NetworkLocalTrack>(track);
    if (!local) return base::Error::New("room: the track was not made by the networked room client");
    std::lock_guard publishLock(publishMu_);
    if (auto err = Usable()) return err;
    if (local->Published()) return base::Error::New("room: the track is already published");
    const CodecCapability codec = local->Codec();
    const bool audio = base::ToLower(codec.mimeType).rfind("audio/", 0) == 0;
    const auto refusal = [&] {
      return base::Error::Wrap(std::string("room: the ") + (audio ? "audio" : "video") + " track \"" + options.name +
                                   "\" was ",
                               ErrTrackRefused());
    };
    {
      // A codec this room refused once is refused for as long as the room
      // lasts: another try would only add an m-line the answer refuses
      // again, and every later offer would carry it.
      std::lock_guard lock(mu_);
      if (refusedCodecs_.count(base::ToLower(codec.mimeType))) return refusal();
    }

    livekit::AddTrackRequest req;
    req.set_cid(local->Id());
    req.set_name(options.name);
    req.set_type(audio ? livekit::AUDIO : livekit::VIDEO);
    req.set_source(static_cast<livekit::TrackSource>(static_cast<int>(options.source)));
    if (audio) {
      req.set_disable_dtx(options.disableDtx);
      req.set_stereo(options.stereo);
    } else {
      req.set_width(uint32_t(std::max(0, options.videoWidth)));
      req.set_height(uint32_t(std::max(0, options.videoHeight)));
      auto* layer = req.add_layers();
      layer->set_quality(livekit::HIGH);
      layer->set_width(req.width());
      layer->set_height(req.height());
    }
    auto* sc = req.add_simulcast_codecs();
    sc->set_codec(SimulcastCodecName(codec.mimeType));
    sc->set_cid(local->Id());
    auto signal = Signal();
    if (!signal) return base::Error::New("room is disconnected");
    auto info = signal->AddTrack(req);
    if (!info.ok()) return info.error();

    auto pc = EnsurePublisher();
    if (!pc.ok()) return pc.error();
    RtcCodec rc{codec.mimeType, int(codec.clockRate), int(codec.channels), codec.sdpFmtpLine};
    const RtcSenderOptions senderOptions{options.stereo, !options.disableDtx && audio};
    const std::string line = LineKey(rc, senderOptions);
    // A line an earlier try of this codec left behind is taken over: a new
    // stream would add an m-line to this and every later offer.
    std::shared_ptr<RtcMediaSender> sender = TakeSpareLine(line);
    if (sender) {
      sender->SetActive(true);
    } else {
      auto added = (*pc)->AddSender(rc, senderOptions);
      if (!added.ok()) return added.error();
      sender = std::move(*added);
      std::lock_guard lock(mu_);
      senderOrder_.push_back(sender);
    }
    {
      std::lock_guard lock(mu_);
      cids_[sender] = local->Id();
    }
    std::set<std::string> refused;
    if (auto err = NegotiatePublisher(*pc, &refused)) {
      SpareLine(line, sender);
      return err;
    }
    std::string mid;
    {
      std::lock_guard lock(mu_);
      auto at = std::find(senderOrder_.begin(), senderOrder_.end(), sender);
      if (at != senderOrder_.end() && size_t(at - senderOrder_.begin()) < publisherMediaMids_.size()) {
        mid = publisherMediaMids_[size_t(at - senderOrder_.begin())];
      }
    }
    if (refused.count(mid)) {
      // The transceiver stays in the connection, inactive, so that later
      // offers keep its m-line where the answer left it.
      sender->Stop();
      {
        std::lock_guard lock(mu_);
        cids_.erase(sender);
        refusedCodecs_.insert(base::ToLower(codec.mimeType));
      }
      log_("room: the server refused the " + std::string(audio ? "audio" : "video") + " track \"" + options.name +
           "\"");
      return refusal();
    }
    if (auto err = WaitConnected(*pc)) {
      // Answered, the line is the server's for this track: it is not handed
      // to another one.
      sender->Stop();
      std::lock_guard lock(mu_);
      cids_.erase(sender);
      return err;
    }
    // Once the connection is up, the room hears that everyone may subscribe
    // to this participant's tracks, as the page's client tells it then.
    if (!permissionSent_.exchange(true)) (void)signal->SendSubscriptionPermission(true);
    auto pub = std::make_shared<NetworkPublication>(info->sid(), options.name, local, sender);
    {
      std::lock_guard lock(mu_);
      publications_[info->sid()] = pub;
    }
    local->Bind(sender, queue_);
    if (events_.onLocalTrackPublished) {
      std::string sid = info->sid();
      queue_->Post([cb = events_.onLocalTrackPublished, sid] { cb(sid); });
    }
    return std::shared_ptr<TrackPublication>(pub);
  }

  base::Error UnpublishTrack(const std::string& trackSid) override {
    std::lock_guard publishLock(publishMu_);
    std::shared_ptr<NetworkPublication> pub;
    std::shared_ptr<RtcPeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      auto it = publications_.find(trackSid);
      if (it == publications_.end()) return base::Error::New("room: no published track \"" + trackSid + "\"");
      pub = it->second;
      publications_.erase(it);
      cids_.erase(pub->Sender());
      pc = publisher_;
    }
    pub->Sender()->Stop();
    pub->NetworkTrack()->Unbind(base::Error::New("room track is not published"));
    base::Error err;
    if (pc && Usable().ok()) err = NegotiatePublisher(pc);
    if (events_.onLocalTrackUnpublished) queue_->Post([cb = events_.onLocalTrackUnpublished, trackSid] { cb(trackSid); });
    return err;
  }

  void Disconnect() override {
    if (disconnected_.exchange(true)) return;
    std::shared_ptr<SignalClient> signal;
    {
      std::lock_guard lock(mu_);
      signal = std::move(signal_);
      if (lost_.ok()) lost_ = base::Error::New("room is disconnected");
    }
    if (signal) signal->Close();
    Release(base::Error::New("room is disconnected"));
    if (events_.onDisconnected) queue_->Post([cb = events_.onDisconnected] { cb(""); });
    queue_->Stop();
  }

 private:
  std::shared_ptr<SignalClient> Signal() {
    std::lock_guard lock(mu_);
    return signal_;
  }

  base::Error Usable() {
    std::lock_guard lock(mu_);
    if (!lost_.ok()) return lost_;
    if (!signal_) return base::Error::New("room is disconnected");
    return {};
  }

  // What a stream's line is made of: a later track can take over a line only
  // with the same codec and sender options.
  static std::string LineKey(const RtcCodec& codec, const RtcSenderOptions& options) {
    return base::ToLower(codec.mimeType) + "/" + std::to_string(codec.clockRate) + "/" +
           std::to_string(codec.channels) + "/" + codec.fmtp + "/" + (options.stereo ? "stereo" : "mono") + "/" +
           (options.dtx ? "dtx" : "no-dtx");
  }

  std::shared_ptr<RtcMediaSender> TakeSpareLine(const std::string& line) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(spareLines_.begin(), spareLines_.end(), [&](const auto& s) { return s.first == line; });
    if (it == spareLines_.end()) return nullptr;
    auto sender = std::move(it->second);
    spareLines_.erase(it);
    return sender;
  }

  // A publish whose offer went unanswered: its stream stops sending and
  // waits, with its m-line, for the next try of its codec; the track it was
  // to carry is no longer named in offers.
  void SpareLine(const std::string& line, const std::shared_ptr<RtcMediaSender>& sender) {
    sender->SetActive(false);
    sender->OnKeyFrameRequest(nullptr);
    std::lock_guard lock(mu_);
    cids_.erase(sender);
    spareLines_.emplace_back(line, sender);
  }

  base::Result<std::shared_ptr<RtcPeerConnection>> EnsurePublisher() {
    {
      std::lock_guard lock(mu_);
      if (publisher_) return publisher_;
    }
    // No lock around webrtcbin calls: its threads call back into this room.
    auto pc = RtcPeerConnection::Create("room-publisher", Handlers(SignalTarget::kPublisher));
    if (!pc.ok()) return pc.error();
    std::shared_ptr<RtcPeerConnection> created = std::move(*pc);
    // The data channels a room expects of a publisher, there before its
    // first offer: one reliable and ordered, one that never retransmits.
    for (auto [label, retransmits] : {std::pair{"_reliable", -1}, std::pair{"_lossy", 0}}) {
      if (auto err = created->CreateDataChannel(label, true, retransmits)) log_("room: " + err.message());
    }
    std::vector<std::pair<int, std::string>> pending;
    {
      std::lock_guard lock(mu_);
      publisher_ = created;
      pending.swap(pendingPublisherCandidates_);
    }
    for (auto& [mline, candidate] : pending) (void)created->AddIceCandidate(mline, candidate);
    return created;
  }

  RtcPeerConnection::Handlers Handlers(int target) {
    std::weak_ptr<NetworkRoom> weak = weak_from_this();
    RtcPeerConnection::Handlers h;
    h.onIceCandidate = [weak, target](int mline, const std::string& candidate) {
      if (auto self = weak.lock()) self->SendCandidate(target, mline, candidate);
    };
    h.onConnectionState = [weak, target](const std::string& state) {
      if (auto self = weak.lock()) {
        { std::lock_guard lock(self->mu_); }
        self->cv_.notify_all();
        // A failed ICE or DTLS path, or one that went away, leaves the stream
        // dead: the room counts as lost so that its user joins again.
        if (state == "failed" || state == "disconnected") {
          const char* which = target == SignalTarget::kPublisher ? "publisher" : "subscriber";
          self->PostLost(base::Error::New(std::string("room: the ") + which + " connection " + state));
        }
      }
    };
    return h;
  }

  void PostLost(const base::Error& reason) {
    std::weak_ptr<NetworkRoom> weak = weak_from_this();
    queue_->Post([weak, reason] {
      if (auto s = weak.lock()) s->Lost(reason);
    });
  }

  // Offers the publisher's streams and applies the answer; refused (when
  // given) gets the mids of the m-lines the answer refused.
  base::Error NegotiatePublisher(const std::shared_ptr<RtcPeerConnection>& pc, std::set<std::string>* refused = nullptr) {
    auto offer = pc->CreateOffer();
    if (!offer.ok()) return offer.error();
    std::map<std::string, std::string> midToCid;
    uint32_t id;
    std::set<std::string> refusedNow;
    {
      std::lock_guard lock(mu_);
      publisherMids_ = SdpMids(*offer);
      publisherMediaMids_ = MediaMids(*offer);
      // webrtcbin lays out media m-lines in the order the streams were added
      // and keeps stopped ones, and names a new stream's mid only once
      // answered: the i-th media m-line is the i-th sender (the data
      // channels' section lies between them wherever the first offer put it).
      for (size_t i = 0; i < publisherMediaMids_.size() && i < senderOrder_.size(); ++i) {
        auto cid = cids_.find(senderOrder_[i]);
        if (cid != cids_.end() && !publisherMediaMids_[i].empty()) midToCid[publisherMediaMids_[i]] = cid->second;
      }
      id = ++offerId_;
      refusedNow = refusedMids_;
    }
    auto signal = Signal();
    if (!signal) return base::Error::New("room is disconnected");
    // Each track's id in its msid as well as in the mid map: servers pair
    // media with announced tracks by either.
    // A line the room refused stays refused, out of the bundle: webrtcbin
    // itself keeps it there as an inactive one.
    const std::string sdp = WithRefusedOutsideBundle(
        WithTrackMsids(WithoutBundleOnly(*offer), signal->Join().participant().sid(), midToCid), refusedNow);
    if (auto err = signal->SendOffer(sdp, id, midToCid)) return err;
    FlushCandidates(SignalTarget::kPublisher);
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, options_.publishTimeout, [&] { return answers_.count(id) > 0 || !lost_.ok(); });
    if (!lost_.ok()) return lost_;
    if (!got) return base::Error::New("room: no answer from the server for the publisher offer");
    std::string answer = answers_[id];
    answers_.clear();
    lock.unlock();
    // webrtcbin cannot renegotiate around a refused m-line: it is applied as
    // an inactive one, and the caller hears which were refused.
    auto refusedMids = RefusedMids(answer);
    if (refused) *refused = refusedMids;
    {
      std::lock_guard refusedLock(mu_);
      refusedMids_.insert(refusedMids.begin(), refusedMids.end());
    }
    // An answer that refused every m-line gives no transport to keep: it is
    // left unapplied, and the next offer (the refused lines inactive in it)
    // negotiates again from the same local state.
    bool all = !refusedMids.empty();
    for (const auto& mid : SdpMids(*offer)) all = all && refusedMids.count(mid) > 0;
    if (all) return {};
    return pc->SetRemoteAnswer(WithRefusedAsInactive(answer));
  }

  base::Error WaitConnected(const std::shared_ptr<RtcPeerConnection>& pc) {
    std::unique_lock lock(mu_);
    std::string state;
    bool ok = cv_.wait_for(lock, options_.publishTimeout, [&] {
      state = pc->ConnectionState();
      return state == "connected" || state == "failed" || state == "closed" || !lost_.ok();
    });
    if (!lost_.ok()) return lost_;
    if (state == "connected") return {};
    (void)ok;
    return base::Error::New("room: the publisher connection did not connect (" + state + ")");
  }

  void OnAnswer(const std::string& sdp, uint32_t id) {
    {
      std::lock_guard lock(mu_);
      // Answers carry the offer's id; a server that leaves it out answers the newest.
      answers_[id == 0 ? offerId_ : id] = sdp;
    }
    cv_.notify_all();
  }

  // A local candidate goes out only after the description it belongs to
  // (the publisher's offer, the subscriber's answer), with its m-line's mid.
  void SendCandidate(int target, int mline, const std::string& candidate) {
    std::string mid;
    std::shared_ptr<SignalClient> signal;
    {
      std::lock_guard lock(mu_);
      auto& side = Local(target);
      if (!side.described) {
        side.pending.emplace_back(mline, candidate);
        return;
      }
      if (mline >= 0 && size_t(mline) < side.mids.size()) mid = side.mids[size_t(mline)];
      // The bundle's candidates are gathered under its first m-line; when the
      // room refused that one they go under the first line it kept.
      if (target == SignalTarget::kPublisher && refusedMids_.count(mid)) {
        for (size_t i = 0; i < side.mids.size(); ++i) {
          if (refusedMids_.count(side.mids[i])) continue;
          mid = side.mids[i];
          mline = int(i);
          break;
        }
      }
      signal = signal_;
    }
    if (signal) (void)signal->SendTrickle(target, mline, mid, candidate);
  }

  // The local description of target was sent: its held candidates follow.
  void FlushCandidates(int target) {
    std::vector<std::pair<int, std::string>> pending;
    {
      std::lock_guard lock(mu_);
      auto& side = Local(target);
      side.mids = target == SignalTarget::kPublisher ? publisherMids_ : subscriberMids_;
      side.described = true;
      pending.swap(side.pending);
    }
    for (auto& [mline, candidate] : pending) SendCandidate(target, mline, candidate);
  }

  struct LocalSide {
    bool described = false;
    std::vector<std::string> mids;
    std::vector<std::pair<int, std::string>> pending;
  };
  LocalSide& Local(int target) { return target == SignalTarget::kPublisher ? localPublisher_ : localSubscriber_; }

  static int MlineOf(const std::vector<std::string>& mids, int mline, const std::string& mid) {
    if (mline >= 0) return mline;
    auto it = std::find(mids.begin(), mids.end(), mid);
    return it == mids.end() ? 0 : int(it - mids.begin());
  }

  void OnRemoteCandidate(int target, int mline, const std::string& mid, const std::string& candidate) {
    std::shared_ptr<RtcPeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      if (target == SignalTarget::kPublisher) {
        // One bundle, whose transport webrtcbin keeps under its first m-line
        // (a line the room refused included), whichever line the room names.
        if (!publisher_) {
          pendingPublisherCandidates_.emplace_back(0, candidate);
          return;
        }
        pc = publisher_;
        mline = 0;
      } else {
        if (!subscriber_) {
          pendingSubscriberCandidates_.emplace_back(mline, mid + "\n" + candidate);
          return;
        }
        pc = subscriber_;
        mline = MlineOf(subscriberMids_, mline, mid);
      }
    }
    (void)pc->AddIceCandidate(mline, candidate);
  }

  // On the queue: the server's offer for the subscriber connection.
  void AnswerSubscriber(const std::string& sdp, uint32_t id) {
    std::shared_ptr<RtcPeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      if (!lost_.ok() || !signal_) return;
      pc = subscriber_;
    }
    if (!pc) {
      auto created = RtcPeerConnection::Create("room-subscriber", Handlers(SignalTarget::kSubscriber));
      if (!created.ok()) return;
      pc = std::move(*created);
    }
    {
      std::lock_guard lock(mu_);
      if (!lost_.ok() || !signal_) {
        pc->Close();
        return;
      }
      subscriber_ = pc;
      subscriberMids_ = SdpMids(sdp);
    }
    auto answer = pc->AnswerOffer(sdp);
    if (!answer.ok()) return;
    std::vector<std::pair<int, std::string>> pending;
    std::vector<std::string> mids;
    std::shared_ptr<SignalClient> signal;
    {
      std::lock_guard lock(mu_);
      pending.swap(pendingSubscriberCandidates_);
      mids = subscriberMids_;
      signal = signal_;
    }
    if (!signal) return;
    for (auto& [mline, both] : pending) {
      auto nl = both.find('\n');
      (void)pc->AddIceCandidate(MlineOf(mids, mline, both.substr(0, nl)), both.substr(nl + 1));
    }
    if (signal->SendAnswer(*answer, id).ok()) FlushCandidates(SignalTarget::kSubscriber);
  }

  // On the queue: the connection ended without Disconnect.
  void Lost(const base::Error& reason) {
    std::shared_ptr<SignalClient> signal;
    {
      std::lock_guard lock(mu_);
      if (disconnected_ || !lost_.ok()) return;
      lost_ = reason;
      signal = signal_;
    }
    cv_.notify_all();
    log_("room lost: " + reason.message());
    // A peer connection's loss leaves the signalling open: close it too, so
    // the server sees the participant leave.
    if (signal) signal->Close();
    Release(reason);
    if (events_.onDisconnected) events_.onDisconnected(reason.message());
  }

  void Release(const base::Error& reason) {
    std::map<std::string, std::shared_ptr<NetworkPublication>> pubs;
    std::vector<std::pair<std::string, std::shared_ptr<RtcMediaSender>>> spare;
    std::shared_ptr<RtcPeerConnection> pub, sub;
    {
      std::lock_guard lock(mu_);
      pubs.swap(publications_);
      spare.swap(spareLines_);
      cids_.clear();
      senderOrder_.clear();
      refusedMids_.clear();
      refusedCodecs_.clear();
      pub = std::move(publisher_);
      sub = std::move(subscriber_);
    }
    cv_.notify_all();
    for (auto& [sid, p] : pubs) {
      p->Sender()->Stop();
      p->NetworkTrack()->Unbind(reason);
    }
    for (auto& [line, sender] : spare) sender->Stop();
    if (pub) pub->Close();
    if (sub) sub->Close();
  }

  const NetworkRoomOptions options_;
  const RoomEvents events_;
  std::shared_ptr<TaskQueue> queue_;
  const std::function<void(const std::string&)> log_;
  std::mutex publishMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<SignalClient> signal_;
  std::shared_ptr<RtcPeerConnection> publisher_;
  std::shared_ptr<RtcPeerConnection> subscriber_;
  std::vector<std::string> publisherMids_, subscriberMids_;
  std::vector<std::string> publisherMediaMids_;
  std::set<std::string> refusedMids_;  // the publisher's m-lines the room refused
  std::set<std::string> refusedCodecs_;  // lower-cased mime types of the tracks the room refused
  std::vector<std::pair<int, std::string>> pendingPublisherCandidates_, pendingSubscriberCandidates_;
  std::map<std::shared_ptr<RtcMediaSender>, std::string> cids_;
  std::vector<std::shared_ptr<RtcMediaSender>> senderOrder_;  // the publisher's m-line order
  // Streams whose publish failed (not refused), by line key, for the next try.
  std::vector<std::pair<std::string, std::shared_ptr<RtcMediaSender>>> spareLines_;
  std::map<std::string, std::shared_ptr<NetworkPublication>> publications_;
  std::map<uint32_t, std::string> answers_;
  LocalSide localPublisher_, localSubscriber_;
  uint32_t offerId_ = 0;
  base::Error lost_;
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> permissionSent_{false};
};

class NetworkRoomClient final : public RoomClient {
 public:
  explicit NetworkRoomClient(NetworkRoomOptions options) : options_(options) {}

  base::Result<std::shared_ptr<Room>> Connect(const base::Context& ctx, const std::string& url, const std::string& token,
                                              ConnectOptions options) override {
    if (base::TrimSpace(url).empty() || base::TrimSpace(token).empty()) {
      return base::Error::New("room connect: url and token are required");
    }
    auto room = std::make_shared<NetworkRoom>(options_, std::move(options.events));
    if (auto err = room->Open(ctx, base::TrimSpace(url), token, options.autoSubscribe)) return err;
    return std::shared_ptr<Room>(room);
  }

  base::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const CodecCapability& codec) override {
    std::string mime = base::ToLower(codec.mimeType);
    if (mime != "video/h264" && mime != "video/vp8" && mime != "audio/opus") {
      return base::Error::New("room: codec " + codec.mimeType + " is unsupported");
    }
    return std::shared_ptr<LocalTrack>(std::make_shared<NetworkLocalTrack>(codec));
  }

 private:
  NetworkRoomOptions options_;
};

}  // namespace

std::shared_ptr<RoomClient> DefaultRoomClient(const base::Env& env) {
  return ChooseRoomClient(env, NewNetworkRoomClient());
}

std::shared_ptr<RoomClient> NewNetworkRoomClient(NetworkRoomOptions options) {
  return std::make_shared<NetworkRoomClient>(options);
}

}  // namespace velmora::room
