/*
 * Sends a desktop share's encoded video and audio into a LiveKit room, paced by capture
 * timestamps. Start runs a preflight, connects, publishes the tracks and spawns two write threads;
 * SendVideo and SendAudio queue units, which those threads take out through RunLane. Both lanes
 * share one playout clock, a start time paired with a base timestamp, so sound and picture keep
 * their spacing. mu_ guards queues, clock, counters and flags, and is released around track
 * writes. Stop resets this state, disconnects and joins the threads, after which Start may run
 * again.
 */
#include "internal/capture/pipeline/desktopsender/room_transport.h"

#include <algorithm>
#include <typeinfo>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/sender_core.h"
#include "internal/capture/pipeline/h264/bitstream.h"

namespace velmora::capture::desktopsender {

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;

namespace {

// 256 KiB. Crossing it adds log lines; the unit itself is handled like a smaller one.
constexpr size_t kLargeKeyframeBytes = 262144;
// Units a lane gathers before its first write, here and for audio below; once kPrimeMaxWait is
// over it goes on with fewer.
constexpr size_t kVideoPrimeUnits = 4;
constexpr size_t kAudioPrimePackets = 6;
constexpr auto kPrimeMaxWait = 320ms;
constexpr auto kPrimePoll = 5ms;
constexpr auto kVideoStartLead = 70ms;
// Audio is written this much later than video of the same timestamp: 100 ms after the base, video
// is due at start + 100 ms and audio at start + 135 ms.
constexpr auto kAudioOffset = 35ms;
constexpr auto kVideoReanchor = 180ms;
constexpr auto kAudioReanchor = 140ms;
constexpr auto kAudioReanchorLead = 105ms;
// These two durations stand in where a unit or its layer gives none: 20 ms for an audio packet,
// one thirtieth of a second for a frame.
constexpr int64_t kDefaultAudioDurationNs = 20000000;
constexpr int64_t kDefaultVideoDurationNs = 33333333;
constexpr auto kPreflightTimeout = 3s;

int64_t Ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
int Flag(bool b) { return b ? 1 : 0; }

const base::Error& ErrNotStarted() {
  static const base::Error e = base::Error::New("livekit-room transport is not started");
  return e;
}

// What kind of error a connect gave, for the dial log: a cancelled or
// timed-out context, else one with or without a wrapped cause.
const char* ErrorKind(const base::Error& err) {
  if (err.Is(base::ErrCanceled())) return "canceled";
  if (err.Is(base::ErrDeadlineExceeded())) return "deadline-exceeded";
  return err.cause().ok() ? "error" : "wrapped-error";
}

}  // namespace

room::CodecCapability DesktopSenderVideoCodec() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
}

room::CodecCapability DesktopSenderAudioCodec() { return {"audio/opus", 48000, 2, ""}; }

DesktopSenderLiveKitRoomTransport::DesktopSenderLiveKitRoomTransport(Options options)
    : log_(options.log ? *options.log : capturelog::DisabledWriter()),
      clock_(options.clock ? *options.clock : SteadyPacingClock()),
      client_(std::move(options.client)),
      preflight_(std::move(options.preflight)),
      preflightSendWait_(options.preflightSendWait),
      requestKeyFrame_(std::move(options.requestKeyFrame)) {
  // Without a preflight in the options, the token check against the signalling server is used,
  // limited to kPreflightTimeout.
  if (!preflight_) {
    preflight_ = [](const std::string& url, const std::string& token, const std::function<void()>& sent) {
      return ValidateLiveKitSignalToken(url, token, kPreflightTimeout, sent);
    };
  }
}

DesktopSenderLiveKitRoomTransport::~DesktopSenderLiveKitRoomTransport() {
  (void)Stop();
  // Preflight threads use preflight_ and log_ through this, so they must end before the members
  // go. Destruction can therefore wait for a preflight still under way.
  std::vector<PreflightTask> tasks;
  {
    std::lock_guard lock(preflightMu_);
    tasks.swap(preflightTasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void DesktopSenderLiveKitRoomTransport::StartPreflight(const std::string& url, const std::string& token,
                                                       const std::string& logUrl) {
  // Start connects only once the request has gone out, so the room sees the
  // preflight first; the answer is never waited for.
  auto sent = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  // sent, done and finished are shared with the task, because it may outlive this call when the
  // wait below times out; plain locals would be gone by then.
  auto done = std::make_shared<bool>(false);
  std::function<void()> onSent = [sent, done] {
    std::lock_guard lock(sent->first);
    *done = true;
    sent->second.notify_all();
  };
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread task([this, url, token, logUrl, onSent, finished] {
    auto answer = preflight_(url, token, onSent);
    // Covers a preflight that ended without reporting its request as sent, which would otherwise
    // hold Start for the full preflightSendWait_. A second call changes nothing.
    onSent();
    // The outcome goes to the log alone: neither a status nor an error here stops Start.
    if (answer.ok()) {
      log_.Logf("DESKTOP-SENDER-MARKER signal-dial-error-unwrapped phase=preflight url={} status={} body={}", logUrl,
                answer->status, base::Quote(answer->body));
    } else {
      log_.Logf("DESKTOP-SENDER-MARKER signal-dial-error-unwrapped phase=preflight url={} err={}", logUrl,
                base::Quote(answer.error().message()));
    }
    // Last step of the task, so the sweep below can join a finished one with next to no wait while
    // it holds preflightMu_.
    finished->store(true);
  });
  {
    // Tasks that have ended are joined here, so a transport started many
    // times keeps only the ones still running.
    std::lock_guard lock(preflightMu_);
    std::erase_if(preflightTasks_, [](PreflightTask& t) {
      if (!t.finished->load()) return false;
      t.thread.join();
      return true;
    });
    preflightTasks_.push_back({std::move(task), std::move(finished)});
  }
  std::unique_lock lock(sent->first);
  // The predicate also covers a request that went out before this wait began, whose notification
  // has already passed.
  sent->second.wait_for(lock, preflightSendWait_, [&] { return *done; });
}

size_t DesktopSenderLiveKitRoomTransport::KeptPreflightTasks() {
  std::lock_guard lock(preflightMu_);
  return preflightTasks_.size();
}

// Checks the config, runs the preflight, connects, publishes video and then audio, and last stores
// the state and spawns the threads under mu_. The lock is not held over the network calls. Each
// failure after the connect disconnects the room, so no half-started share stays in it.
base::Error DesktopSenderLiveKitRoomTransport::Start(const base::Context& ctx, const DesktopTransportConfig& config) {
  if (auto err = ValidateVideoSenderConfig(config.video, config.publishPolicy)) return err;
  {
    std::lock_guard lock(mu_);
    // An early way out only: the lock is dropped for the connect, so the same check is repeated
    // before the state is stored.
    if (started_) {
      log_.Logf("DESKTOP-SENDER-MARKER transport-start-blocked transport=livekit-room reason=already-started "
                "activeVideoLoops={} activeAudioLoops={}",
                activeVideo_, activeAudio_);
      return base::Error::New("livekit-room transport is already started");
    }
  }
  // The active profile must belong to one of the layers, whose width and height the video
  // publication announces below.
  auto layer = FindActiveLayer(config.video.activeProfile, config.video.layers);
  if (!layer.ok()) return layer.error();
  if (config.ingestUrl.empty() || config.authToken.empty())
    return base::Error::New("desktop sender transport ingest url/token is incomplete");
  int policyAudio = Flag(config.publishPolicy.audioAllowed);
  log_.Logf("DESKTOP-SENDER-MARKER audio-track-config transport=livekit-room includeAudio={} policyAudioAllowed={}",
            Flag(config.includeAudio), policyAudio);
  log_.Logf("DESKTOP-SENDER-MARKER transport-config transport=livekit-room url={}",
            base::RedactAccessTokens(config.ingestUrl));
  log_.Logf("DESKTOP-SENDER-MARKER transport-config transport=livekit-room token-len={}", config.authToken.size());

  auto meta = DescribeLiveKitSignalURL(config.ingestUrl);
  if (!meta.ok()) {
    log_.Logf("DESKTOP-SENDER-MARKER signal-dial-failed url={} err={}", base::RedactAccessTokens(config.ingestUrl),
              base::Quote(meta.error().message()));
    return meta.error();
  }
  // Made for the log lines; the connect itself gets the ingest url as configured.
  std::string wsUrl = base::RedactAccessTokens(meta->websocketUrl);
  if (meta->normalized) {
    log_.Logf("DESKTOP-SENDER-MARKER signal-url-normalized from={} to={}", base::RedactAccessTokens(meta->rawUrl),
              wsUrl);
  }
  log_.Logf("DESKTOP-SENDER-MARKER signal-dial-target url={}", wsUrl);
  log_.Logf("DESKTOP-SENDER-MARKER signal-dial-meta raw={} scheme={} host={} port={} tls={}",
            base::RedactAccessTokens(meta->rawUrl), meta->scheme, meta->host, meta->port, Flag(meta->tls));
  log_.Logf("DESKTOP-SENDER-MARKER signal-dial-begin url={}", wsUrl);

  StartPreflight(config.ingestUrl, config.authToken, wsUrl);

  if (!client_) return base::Error::New("desktop sender room client is nil");
  room::ConnectOptions connectOptions;
  // This side only sends, so it takes none of the other participants' tracks.
  connectOptions.autoSubscribe = false;
  // A room lost after the start (its signalling or a peer connection) shows
  // in the statistics even before a write fails on it.
  connectOptions.events.onDisconnected = [this](const std::string& reason) {
    if (reason.empty()) return;
    std::lock_guard lock(mu_);
    // Stats turns to degraded through writeError_. Stop clears started_ before it disconnects, so
    // its own leaving is not recorded as a lost room, and before started_ is set Start reports
    // failures through its return value.
    if (started_) writeError_ = reason;
  };
  auto connected = client_->Connect(ctx, config.ingestUrl, config.authToken, connectOptions);
  if (!connected.ok()) {
    const base::Error& err = connected.error();
    log_.Logf("DESKTOP-SENDER-MARKER signal-dial-error-unwrapped phase=sdk url={} err={} type={}", wsUrl,
              base::Quote(err.message()), ErrorKind(err));
    log_.Logf("DESKTOP-SENDER-MARKER signal-dial-failed url={} err={}", wsUrl, base::Quote(err.message()));
    return err;
  }
  log_.Logf("DESKTOP-SENDER-MARKER signal-dial-success url={}", wsUrl);
  // Held locally so that the callback below and the exit paths can disconnect before room_ is set.
  // A std::stop_callback runs at once if the stop was already requested, and is gone when Start
  // returns.
  std::shared_ptr<room::Room> room = *connected;
  // A start given up on (the share is stopping) leaves the room at once,
  // also while a publish below waits for the server's answer.
  std::stop_callback leaveOnCancel(ctx.StopToken(), [room] { room->Disconnect(); });

  auto videoTrack = client_->NewLocalTrack(DesktopSenderVideoCodec());
  if (!videoTrack.ok()) {
    room->Disconnect();
    return videoTrack.error();
  }
  // Viewers' requests go straight to the encoder's callback without taking mu_; with no callback
  // given, none is installed on the track.
  if (requestKeyFrame_) {
    (*videoTrack)->OnKeyFrameRequest([&log = log_, request = requestKeyFrame_] {
      log.Logf("DESKTOP-SENDER-MARKER keyframe-request transport=livekit-room track={}", kVideoTrackName);
      request();
    });
  }
  room::TrackPublicationOptions videoOptions;
  videoOptions.name = kVideoTrackName;
  videoOptions.source = room::TrackSource::kScreenShare;
  videoOptions.videoWidth = int(layer->width);
  videoOptions.videoHeight = int(layer->height);
  auto videoPub = room->PublishTrack(*videoTrack, videoOptions);
  // Stays without an error when the video line was published. Otherwise the start goes on with
  // audio alone, and SendVideo later answers units with this error.
  base::Error videoRefused;
  if (!videoPub.ok()) {
    (*videoTrack)->Close();
    // A room that refuses the video line (no codec of ours) still takes the
    // share's audio; the statistics name the refusal.
    if (!config.includeAudio || !videoPub.error().Is(room::ErrTrackRefused())) {
      room->Disconnect();
      return videoPub.error();
    }
    videoRefused = videoPub.error();
    log_.Logf("DESKTOP-SENDER-MARKER video-track-refused transport=livekit-room err={}",
              base::Quote(videoRefused.message()));
  }
  std::shared_ptr<room::LocalTrack> audioTrack;
  std::shared_ptr<room::TrackPublication> audioPub;
  base::Error audioRefused;
  if (config.includeAudio) {
    log_.Logf("DESKTOP-SENDER-MARKER audio-track-create transport=livekit-room includeAudio={} policyAudioAllowed={}",
              Flag(config.includeAudio), policyAudio);
    auto created = client_->NewLocalTrack(DesktopSenderAudioCodec());
    // Failing to create the audio track ends the whole start, even with video already published;
    // only a refusal by the room, handled below, is tolerated.
    if (!created.ok()) {
      log_.Logf("DESKTOP-SENDER-MARKER audio-publish-failed transport=livekit-room phase=create err={}",
                base::Quote(created.error().message()));
      (*videoTrack)->Close();
      room->Disconnect();
      return created.error();
    }
    log_.Logf("DESKTOP-SENDER-MARKER audio-track-publish-begin transport=livekit-room source=screen-share-audio");
    room::TrackPublicationOptions audioOptions;
    audioOptions.name = kAudioTrackName;
    audioOptions.source = room::TrackSource::kScreenShareAudio;
    // Opus DTX would thin out the packets during silence; with it off they keep coming at their
    // steady spacing.
    audioOptions.disableDtx = true;
    audioOptions.stereo = true;
    auto published = room->PublishTrack(*created, audioOptions);
    if (!published.ok()) {
      log_.Logf("DESKTOP-SENDER-MARKER audio-publish-failed transport=livekit-room phase=publish err={}",
                base::Quote(published.error().message()));
      (*created)->Close();
      // A room that refuses the audio line (no Opus) still takes the
      // share's video; with both lines refused nothing is left to send.
      if (!videoRefused.ok() || !published.error().Is(room::ErrTrackRefused())) {
        (*videoTrack)->Close();
        room->Disconnect();
        if (videoRefused.ok()) return published.error();
        // With both lines refused the error names both, the video refusal first.
        return base::Error::Wrap(videoRefused.message() + "; ", published.error());
      }
      audioRefused = published.error();
      log_.Logf("DESKTOP-SENDER-MARKER audio-track-refused transport=livekit-room err={}",
                base::Quote(audioRefused.message()));
    } else {
      log_.Logf("DESKTOP-SENDER-MARKER audio-track-published transport=livekit-room profile={} policyAudioAllowed={}",
                config.video.activeProfile, policyAudio);
      audioTrack = *created;
      audioPub = *published;
    }
  }

  // From here to the end the lock is held, so no caller sees started_ without its tracks, and the
  // new threads wait at the top of RunLane until everything is set.
  std::lock_guard lock(mu_);
  if (started_) {
    // Another Start won the race while this one connected.
    if (audioTrack) audioTrack->Close();
    (*videoTrack)->Close();
    room->Disconnect();
    return base::Error::New("livekit-room transport is already started");
  }
  cfg_ = config;
  room_ = room;
  // A refused video line leaves the track null, which tells the audio lane that there is no
  // picture to wait for when it primes.
  videoTrack_ = videoRefused.ok() ? *videoTrack : nullptr;
  videoPub_ = videoRefused.ok() ? *videoPub : nullptr;
  videoRefused_ = videoRefused;
  audioRefused_ = audioRefused;
  audioTrack_ = audioTrack;
  audioPub_ = audioPub;
  started_ = true;
  // Stop leaves this flag set; without the reset the new write loops would end at once.
  stopRequested_ = false;
  activeProfile_ = config.video.activeProfile;
  lastError_.clear();
  writeError_.clear();
  // Queues, timestamps and clock start afresh, as a new share may begin at lower timestamps than
  // the last one. The sent and dropped counters are not reset and run on over restarts.
  pendingVideo_.Clear();
  pendingAudio_.Clear();
  lastAudioTS_ = 0;
  lastAudioSeq_ = 0;
  lastVideoTS_ = 0;
  playoutStart_.reset();
  playoutBaseTS_ = 0;
  videoPrimed_ = audioPrimed_ = false;
  // The ids tell the loops of successive starts apart in the log; nothing else rests on them.
  uint64_t videoId = ++videoLoopSeq_;
  uint64_t audioId = ++audioLoopSeq_;
  activeVideo_ = 1;
  // The audio thread is started even without an audio track, but then counts as inactive, so the
  // video lane may drop the shared clock on its own.
  activeAudio_ = (config.includeAudio && audioTrack_) ? 1 : 0;
  log_.Logf("DESKTOP-SENDER-MARKER audio-loop-active transport=livekit-room count={}", activeAudio_);
  videoTask_ = std::thread([this, videoId] { VideoWriteLoop(videoId); });
  audioTask_ = std::thread([this, audioId] { AudioWriteLoop(audioId); });
  return {};
}

base::Error DesktopSenderLiveKitRoomTransport::SendVideo(const base::Context&, EncodedVideoUnit unit) {
  // Annex B H.264 goes on as it is, anything else through the normalizer. This happens before mu_
  // is taken, so converting a large frame does not hold up the write threads.
  if (unit.codec == "h264" && h264::H264StartsWithAnnexB(unit.payload)) {
    if (unit.keyframe && unit.payload.size() >= kLargeKeyframeBytes) {
      log_.Logf("DESKTOP-SENDER-MARKER large-keyframe-fastpath transport=livekit-room profile={} bytes={}",
                unit.profile, unit.payload.size());
    }
  } else {
    auto normalized = h264::NormalizeH264Bitstream(unit.payload, h264::H264Form::kUnknown);
    // The payload is replaced only when the normalizer returns a buffer of its own; otherwise the
    // incoming bytes stand.
    if (normalized.bytes.owned()) unit.payload = std::move(normalized.bytes).TakeBuffer();
  }
  std::unique_lock lock(mu_);
  if (unit.payload.empty()) {
    videoDropped_++;
    lastError_ = "desktop sender received empty normalized h264 payload";
    return base::Error::New(lastError_);
  }
  if (!started_) return ErrNotStarted();
  if (videoRefused_) {
    // Nothing of it reaches the room: the sender counts it as not sent.
    videoDropped_++;
    return videoRefused_;
  }
  // A unit of another profile is logged and still queued.
  if (unit.profile != activeProfile_) {
    log_.Logf("DESKTOP-SENDER-MARKER profile-transition-accept transport=livekit-room activeProfile={} "
              "sampleProfile={} bytes={}",
              activeProfile_, unit.profile, unit.payload.size());
  }
  // With a last timestamp of 66 ms, units at 66 or 33 ms are dropped and one at 100 ms passes. A
  // unit without a timestamp passes too, and since it is stored as the last one, the unit after it
  // is not compared.
  if (unit.timestampNs > 0 && lastVideoTS_ > 0 && unit.timestampNs <= lastVideoTS_) {
    videoDropped_++;
    log_.Logf("DESKTOP-SENDER-MARKER video-packet-dropped transport=livekit-room reason=duplicate-or-out-of-order "
              "ts={} lastTs={} dropped={}",
              unit.timestampNs, lastVideoTS_, videoDropped_);
    bool keyFrameNeeded = pendingVideo_.NoteDropped(unit);
    // The key-frame request runs code from outside, so the lock is released first. The caller gets
    // no error: the late unit is already counted as dropped here.
    lock.unlock();
    if (keyFrameNeeded) RequestKeyFrame("video-dropped");
    return {};
  }
  if (unit.keyframe && unit.payload.size() >= kLargeKeyframeBytes) {
    log_.Logf("DESKTOP-SENDER-MARKER large-keyframe-queued transport=livekit-room profile={} bytes={}", unit.profile,
              unit.payload.size());
  }
  lastVideoTS_ = unit.timestampNs;
  // Copied before the move, for the depth log below.
  size_t bytes = unit.payload.size();
  bool keyframe = unit.keyframe;
  int64_t ts = unit.timestampNs;
  // Push reports the units it gave up. Each counts as dropped, and since later frames may build on
  // a lost one, the queue also says whether a new key frame is needed; that request waits until
  // the lock is released.
  auto pushed = pendingVideo_.Push(std::move(unit));
  for (const auto& evicted : pushed.dropped) {
    videoDropped_++;
    log_.Logf("DESKTOP-SENDER-MARKER video-buffer-drop transport=livekit-room profile={} dropped={} keyframe={} "
              "bytes={} ts={} depth={}",
              evicted.profile, videoDropped_, evicted.keyframe, evicted.bytes, evicted.timestampNs,
              pendingVideo_.size());
  }
  if (pendingVideo_.size() > 5) {
    log_.Logf("DESKTOP-SENDER-MARKER video-buffer-depth transport=livekit-room depth={} bytes={} keyframe={} ts={}",
              pendingVideo_.size(), bytes, keyframe, ts);
  }
  lastError_.clear();
  // A unit that did not enter the queue gives the write thread nothing to wake for.
  if (pushed.queued) cond_.notify_all();
  lock.unlock();
  if (pushed.requestKeyFrame) RequestKeyFrame("video-dropped");
  return {};
}

// Both callers release mu_ first, because requestKeyFrame_ is outside code whose locks and
// duration this class does not control.
void DesktopSenderLiveKitRoomTransport::RequestKeyFrame(const char* reason) {
  log_.Logf("DESKTOP-SENDER-MARKER keyframe-request transport=livekit-room track={} reason={}", kVideoTrackName,
            reason);
  if (requestKeyFrame_) requestKeyFrame_();
}

// Refuses units before a start, without a usable track or without a payload. A late packet is
// given a new time and kept, where SendVideo would drop a late frame.
base::Error DesktopSenderLiveKitRoomTransport::SendAudio(const base::Context&, EncodedAudioUnit unit) {
  std::lock_guard lock(mu_);
  if (!started_) return ErrNotStarted();
  if (audioRefused_) {
    audioDropped_++;
    return audioRefused_;
  }
  if (!audioTrack_) {
    audioDropped_++;
    lastError_ = "livekit-room transport local audio track is not ready";
    log_.Logf("DESKTOP-SENDER-MARKER audio-track-missing transport=livekit-room includeAudio={} policyAudioAllowed={}",
              Flag(cfg_.includeAudio), Flag(cfg_.publishPolicy.audioAllowed));
    return base::Error::New(lastError_);
  }
  if (unit.payload.empty()) {
    audioDropped_++;
    lastError_ = "desktop sender received empty opus audio payload";
    return base::Error::New(lastError_);
  }
  if (unit.timestampNs > 0 && lastAudioTS_ > 0 && unit.timestampNs <= lastAudioTS_) {
    int64_t duration = unit.durationNs < 1 ? kDefaultAudioDurationNs : unit.durationNs;
    // Puts the packet right behind the last one: with a last timestamp of 100 ms, a 20 ms packet
    // stamped 95 ms becomes 120 ms. The result is stored as the new last timestamp, so the order
    // stays strictly rising for the lane.
    int64_t retimed = lastAudioTS_ + duration;
    log_.Logf("DESKTOP-SENDER-MARKER audio-packet-retimed transport=livekit-room seq={} ts={} lastTs={} lastSeq={}",
              unit.seq, unit.timestampNs, lastAudioTS_, lastAudioSeq_);
    unit.timestampNs = retimed;
  }
  lastAudioTS_ = unit.timestampNs;
  lastAudioSeq_ = unit.seq;
  uint64_t seq = unit.seq;
  int64_t ts = unit.timestampNs;
  int64_t durationNs = unit.durationNs < 1 ? kDefaultAudioDurationNs : unit.durationNs;
  auto pushed = pendingAudio_.Push(std::move(unit));
  // A full queue gives up a unit and keeps the stream going; the logged depth leaves out the
  // packet just pushed.
  if (pushed.evicted) {
    audioDropped_++;
    const EncodedAudioUnit& next = pendingAudio_.front();
    log_.Logf("DESKTOP-SENDER-MARKER audio-packet-dropped transport=livekit-room reason=queue-overflow seq={} ts={} "
              "depth={} nextSeq={} nextTs={}",
              pushed.evicted->seq, pushed.evicted->timestampNs, pendingAudio_.size() - 1, next.seq, next.timestampNs);
  }
  if (pendingAudio_.size() > 23) {
    // With 24 packets of 20 ms the log shows 480 ms of queued sound, taking the new packet's
    // duration for the whole queue.
    log_.Logf("DESKTOP-SENDER-MARKER audio-queue-depth transport=livekit-room depth={} durationMs={} seq={} ts={}",
              pendingAudio_.size(), int64_t(pendingAudio_.size()) * durationNs / 1000000, seq, ts);
  }
  lastError_.clear();
  // Both write threads wait on this one condition variable, so notify_one could wake the wrong
  // lane and leave this packet lying.
  cond_.notify_all();
  return {};
}

// Takes the earlier of the two front timestamps and skips a queue that is empty or has no
// timestamp in front; 0 means neither had one. With video at 1000 ms and audio at 980 ms the base
// is 980, so the frame falls due 20 ms into playout. A base of 1000 would put the packet before
// it, and RunLane writes such units without pacing.
int64_t DesktopSenderLiveKitRoomTransport::ResolveSharedPlayoutBaseTSLocked() const {
  int64_t base = 0;
  if (!pendingVideo_.empty() && pendingVideo_.front().timestampNs > 0) base = pendingVideo_.front().timestampNs;
  if (!pendingAudio_.empty() && pendingAudio_.front().timestampNs > 0) {
    int64_t a = pendingAudio_.front().timestampNs;
    if (base == 0 || a < base) base = a;
  }
  return base;
}

void DesktopSenderLiveKitRoomTransport::SleepLocked(std::unique_lock<std::mutex>& lock, SteadyTime until) {
  // The predicate asks for a stop alone, so a newly queued unit is no reason to write early, while
  // Stop can cut the wait short.
  clock_.WaitUntil(lock, cond_, until, [&] { return stopRequested_; });
}

int64_t DesktopSenderLiveKitRoomTransport::DefaultVideoDurationLocked() const {
  for (const auto& layer : cfg_.video.layers) {
    // At 60 fps this gives about 16.7 ms. A profile without a matching layer, or with fps 0, falls
    // to the default, which also avoids dividing by zero.
    if (layer.profile == activeProfile_ && layer.fps > 0) return 1000000000 / layer.fps;
  }
  return kDefaultVideoDurationNs;
}

// What sets the video and the audio write task apart; the rest of their
// loop is the same lane.
struct DesktopSenderLiveKitRoomTransport::Lane {
  const char* kind;      // "video", "audio": the log lines' prefix
  const char* unitWord;  // "Frames", "Packets": what the priming lines count
  size_t primeUnits;     // units to buffer before the first write
  std::chrono::nanoseconds offset;        // added to each unit's playout time
  std::chrono::nanoseconds reanchor;      // a unit due further ahead than this moves the playout clock
  std::chrono::nanoseconds reanchorLead;  // how far ahead the moved clock starts
  // These pointers lead to the transport's members and are used under mu_. Each lane's own flags
  // are the other lane's "other" ones, which is how the two threads see each other's progress.
  bool* primed;
  const bool* otherPrimed;
  int* active;
  const int* otherActive;
  // Points at the member and not at a copy, so a track that was refused or moved out by Stop reads
  // as absent.
  const std::shared_ptr<room::LocalTrack>* otherTrack;
};

// One write task: primes its queue (and, with the other lane, the shared
// playout clock), then writes each unit when the clock reaches its capture
// timestamp. take (locked) gives the unit's track, or null to drop it; write
// (unlocked) writes it; written (locked) records the outcome.
template <typename Queue, typename Take, typename Write, typename Written>
void DesktopSenderLiveKitRoomTransport::RunLane(const Lane& lane, Queue& queue, Take take, Write write,
                                                 Written written) {
  // Held through the whole loop except in the waits and around write, which may block on the
  // network.
  std::unique_lock lock(mu_);
  std::optional<SteadyTime> fillStart;
  bool ready = false;  // primed and released in this run of units
  while (!stopRequested_) {
    // A queue run dry has to prime again before the next write. The shared clock is dropped only
    // if the other lane is inactive, since an active one still paces by it.
    if (queue.empty()) {
      *lane.primed = false;
      ready = false;
      fillStart.reset();
      if (*lane.otherActive == 0) {
        playoutStart_.reset();
        playoutBaseTS_ = 0;
      }
      cond_.wait(lock, [&] { return stopRequested_ || !queue.empty(); });
      continue;
    }
    if (!ready) {
      auto now = clock_.Now();
      if (!fillStart) {
        fillStart = now;
        log_.Logf("DESKTOP-SENDER-MARKER {}-buffer-fill-start transport=livekit-room target{}={} maxWaitMs={}",
                  lane.kind, lane.unitWord, lane.primeUnits, Ms(kPrimeMaxWait));
      }
      // Two of four frames buffered means polling every 5 ms until two more come or 320 ms have
      // passed since filling began.
      if (!*lane.primed && queue.size() < lane.primeUnits && now - *fillStart < kPrimeMaxWait) {
        SleepLocked(lock, now + kPrimePoll);
        continue;
      }
      *lane.primed = true;
      // Whichever lane gets here first sets the clock for both. It holds back while the other lane
      // has a track but is not primed, so that the base can take both fronts into account, and
      // gives up that wait after kPrimeMaxWait.
      if (!playoutStart_ && (!*lane.otherTrack || *lane.otherPrimed || now - *fillStart >= kPrimeMaxWait)) {
        playoutStart_ = now + kVideoStartLead;
        playoutBaseTS_ = ResolveSharedPlayoutBaseTSLocked();
        cond_.notify_all();
      }
      // Primed but without a clock means the other lane is still filling, so this one polls on.
      if (!*lane.otherTrack || playoutStart_) {
        log_.Logf("DESKTOP-SENDER-MARKER {}-buffer-fill-ready transport=livekit-room buffered{}={} waitedMs={} "
                  "sharedStartMs={}",
                  lane.kind, lane.unitWord, queue.size(), Ms(now - *fillStart),
                  playoutStart_ ? Ms(*playoutStart_ - now) : 0);
        ready = true;
      } else {
        SleepLocked(lock, now + kPrimePoll);
        continue;
      }
    }
    // The queue cannot be empty here: each wait above goes back to the empty check at the top, and
    // the lock is held from that check on.
    auto unit = std::move(*queue.Pop());
    // This copy of the pointer keeps the track alive through the unlocked write, even if Stop
    // moves the member out meanwhile.
    std::shared_ptr<room::LocalTrack> track = take(unit);
    if (!track) continue;
    int64_t ts = unit.timestampNs;
    // A unit without a timestamp, from before the base, or met with no clock set is written at
    // once.
    if (ts > 0 && playoutStart_ && playoutBaseTS_ > 0 && ts >= playoutBaseTS_) {
      auto target = *playoutStart_ + std::chrono::nanoseconds(ts - playoutBaseTS_) + lane.offset;
      auto now = clock_.Now();
      // A jump in timestamps would otherwise stall the lane. Take a base of 1000 ms and a frame at
      // 1400 ms, taken 50 ms after the start: it is due 350 ms ahead, over the 180 ms limit, so it
      // goes out now and the clock restarts 70 ms from now at 1400 ms. A next frame at 1433 ms is
      // then due 103 ms from now. The other lane follows the moved clock too.
      if (target - now > lane.reanchor) {
        playoutStart_ = now + lane.reanchorLead;
        playoutBaseTS_ = ts;
        cond_.notify_all();
      } else if (target > now) {
        SleepLocked(lock, target);
        // The sleep ended through Stop, so the unit in hand is given up unwritten.
        if (stopRequested_) break;
      }
    }
    lock.unlock();
    // The write is timed on the real clock whatever clock_ is, as it shows how long the call truly
    // blocked.
    auto writeBegan = RealClock::now();
    base::Error err = write(*track, unit);
    auto elapsed = RealClock::now() - writeBegan;
    lock.lock();
    written(unit, err, elapsed);
  }
  *lane.active = 0;
  *lane.primed = false;
  // The lane that ends last clears the clock, because the other may still be pacing by it.
  if (*lane.otherActive == 0) playoutStart_.reset();
}

void DesktopSenderLiveKitRoomTransport::VideoWriteLoop(uint64_t id) {
  log_.Logf("DESKTOP-SENDER-MARKER video-loop-start transport=livekit-room id={}", id);
  const Lane lane{"video", "Frames", kVideoPrimeUnits, 0ns, kVideoReanchor, kVideoStartLead,
                  &videoPrimed_, &audioPrimed_, &activeVideo_, &activeAudio_, &audioTrack_};
  // Set by take under the lock and read by write after the unlock; both run on this thread, so it
  // needs no guard.
  int64_t durationNs = 0;
  RunLane(
      lane, pendingVideo_,
      [&](const EncodedVideoUnit& unit) {
        durationNs = unit.durationNs > 0 ? unit.durationNs : DefaultVideoDurationLocked();
        if (!videoTrack_) {
          videoDropped_++;
          lastError_ = "livekit-room transport local track is not ready";
        }
        return videoTrack_;
      },
      [&](room::LocalTrack& track, const EncodedVideoUnit& unit) {
        return track.WriteSample({unit.payload, std::chrono::nanoseconds(durationNs)});
      },
      [&](const EncodedVideoUnit& unit, const base::Error& err, std::chrono::nanoseconds elapsed) {
        if (err) {
          videoDropped_++;
          lastError_ = err.message();
          writeError_ = err.message();
          log_.Logf("DESKTOP-SENDER-MARKER video-write-end transport=livekit-room profile={} bytes={} elapsedMs={} "
                    "ok=0 err={}",
                    unit.profile, unit.payload.size(), Ms(elapsed), base::Quote(err.message()));
          return;
        }
        videoSent_++;
        lastError_.clear();
        // A video write that succeeds also takes Stats out of the degraded state.
        writeError_.clear();
        if (elapsed >= 40ms || pendingVideo_.size() >= 3) {
          log_.Logf("DESKTOP-SENDER-MARKER video-write-health transport=livekit-room profile={} bytes={} "
                    "elapsedMs={} depth={}",
                    unit.profile, unit.payload.size(), Ms(elapsed), pendingVideo_.size());
        }
      });
  log_.Logf("DESKTOP-SENDER-MARKER video-loop-stop transport=livekit-room id={}", id);
}

// Runs the audio lane and watches its pace for the log: packets queueing up, writes bunched
// together and writes slower than the sound they carry. None of these checks changes what is sent.
void DesktopSenderLiveKitRoomTransport::AudioWriteLoop(uint64_t id) {
  log_.Logf("DESKTOP-SENDER-MARKER audio-loop-start transport=livekit-room id={}", id);
  const Lane lane{"audio", "Packets", kAudioPrimePackets, kAudioOffset, kAudioReanchor, kAudioReanchorLead,
                  &audioPrimed_, &videoPrimed_, &activeAudio_, &activeVideo_, &videoTrack_};
  int64_t durationNs = 0;
  bool firstPacket = true;
  SteadyTime began{};
  std::optional<SteadyTime> lastWriteStart;
  int batch = 0;
  RunLane(
      lane, pendingAudio_,
      [&](const EncodedAudioUnit& unit) {
        durationNs = unit.durationNs < 1 ? kDefaultAudioDurationNs : unit.durationNs;
        if (firstPacket) {
          log_.Logf("DESKTOP-SENDER-MARKER audio-pacing-active transport=livekit-room mode=timestamp-scheduled "
                    "durationMs={}",
                    durationNs / 1000000);
          firstPacket = false;
        }
        if (pendingAudio_.size() >= 8) {
          log_.Logf("DESKTOP-SENDER-MARKER audio-push-late transport=livekit-room queued={} durationMs={}",
                    pendingAudio_.size(), durationNs / 1000000);
        }
        if (!audioTrack_) {
          audioDropped_++;
          lastError_ = "livekit-room transport local audio track is not ready";
        }
        return audioTrack_;
      },
      [&](room::LocalTrack& track, const EncodedAudioUnit& unit) {
        began = clock_.Now();
        std::optional<room::AudioLevel> level;
        if (unit.levelDbovDown) level = room::AudioLevel{*unit.levelDbovDown, unit.voice};
        return track.WriteSample({unit.payload, std::chrono::nanoseconds(durationNs), level});
      },
      [&](const EncodedAudioUnit&, const base::Error& err, std::chrono::nanoseconds elapsed) {
        if (err) {
          audioDropped_++;
          lastError_ = err.message();
          writeError_ = err.message();
          return;
        }
        audioSent_++;
        lastError_.clear();
        // Writes begun within 2 ms of the one before form a batch, logged when a later write ends
        // it. Starts at 0, 1, 2 and 22 ms count up to 3; the write at 22 ms logs that 3 and begins
        // again at 1.
        if (lastWriteStart && began - *lastWriteStart <= 2ms) {
          batch++;
        } else {
          if (batch >= 2) log_.Logf("DESKTOP-SENDER-MARKER audio-write-batch transport=livekit-room count={}", batch);
          batch = 1;
        }
        lastWriteStart = began;
        // A 20 ms packet that takes longer than 20 ms to write puts the lane behind its schedule.
        if (elapsed > std::chrono::nanoseconds(durationNs)) {
          log_.Logf("DESKTOP-SENDER-MARKER audio-write-overrun transport=livekit-room elapsedMs={} durationMs={}",
                    Ms(elapsed), durationNs / 1000000);
        }
      });
  log_.Logf("DESKTOP-SENDER-MARKER audio-loop-active transport=livekit-room count=0");
  log_.Logf("DESKTOP-SENDER-MARKER audio-loop-stop transport=livekit-room id={}", id);
}

// Sets the profile in activeProfile_ and in cfg_, which must agree, and touches nothing else:
// queued units stay, and the track keeps the size announced at Start. A profile outside the
// allowed list leaves the old one in force.
base::Error DesktopSenderLiveKitRoomTransport::UpdateProfile(const base::Context&, const DesktopVideoProfile& profile) {
  std::lock_guard lock(mu_);
  if (!started_) return ErrNotStarted();
  const auto& allowed = cfg_.publishPolicy.allowedProfiles;
  if (std::find(allowed.begin(), allowed.end(), profile) == allowed.end())
    return base::Error::New("requested profile is not allowed");
  activeProfile_ = profile;
  cfg_.video.activeProfile = profile;
  return {};
}

DesktopTransportStats DesktopSenderLiveKitRoomTransport::Stats() {
  std::lock_guard lock(mu_);
  // Reported only while started, because Stop leaves both refusals set until the next Start
  // overwrites them.
  const std::string videoRefused = started_ && videoRefused_ ? videoRefused_.message() : std::string();
  const std::string audioRefused = started_ && audioRefused_ ? audioRefused_.message() : std::string();
  // writeError_ goes before lastError_, which the next queued unit clears; a room whose writes
  // fail would otherwise look healthy between two of them.
  if (started_ && !writeError_.empty()) {
    return {kTransportDegraded, videoSent_, videoDropped_, audioSent_, audioDropped_, writeError_, videoRefused,
            audioRefused};
  }
  return {started_ ? "connected" : "idle", videoSent_, videoDropped_, audioSent_, audioDropped_, lastError_,
          videoRefused, audioRefused};
}

// Moves tracks, room and threads out under mu_, then closes and joins without it: the write
// threads need the lock to finish, so joining under it would deadlock. A repeated call finds
// nothing left and returns no error, so the destructor can call it after an explicit Stop.
base::Error DesktopSenderLiveKitRoomTransport::Stop() {
  std::shared_ptr<room::Room> room;
  std::shared_ptr<room::LocalTrack> videoTrack, audioTrack;
  std::thread videoTask, audioTask;
  bool wasStarted;
  {
    std::lock_guard lock(mu_);
    wasStarted = started_;
    if (started_) {
      // Set under the lock, so a write thread cannot miss it between testing its predicate and
      // going to sleep.
      stopRequested_ = true;
      cond_.notify_all();
    }
    room = std::move(room_);
    videoTrack = std::move(videoTrack_);
    audioTrack = std::move(audioTrack_);
    videoPub_.reset();
    audioPub_.reset();
    videoTask = std::move(videoTask_);
    audioTask = std::move(audioTask_);
    started_ = false;
    pendingVideo_.Clear();
    pendingAudio_.Clear();
    lastAudioTS_ = 0;
    lastAudioSeq_ = 0;
    lastVideoTS_ = 0;
    playoutStart_.reset();
    playoutBaseTS_ = 0;
    videoPrimed_ = audioPrimed_ = false;
  }
  // Closing and disconnecting come before the joins, as a write in progress may be waiting on the
  // track or the room.
  if (videoTrack) videoTrack->Close();
  if (audioTrack) audioTrack->Close();
  if (room) room->Disconnect();
  if (wasStarted) {
    log_.Logf("DESKTOP-SENDER-MARKER video-loop-stop transport=livekit-room stage=wait");
    if (videoTask.joinable()) videoTask.join();
    log_.Logf("DESKTOP-SENDER-MARKER video-loop-stop transport=livekit-room stage=done");
    log_.Logf("DESKTOP-SENDER-MARKER audio-loop-stop transport=livekit-room stage=wait");
    if (audioTask.joinable()) audioTask.join();
    log_.Logf("DESKTOP-SENDER-MARKER audio-loop-stop transport=livekit-room stage=done");
  }
  return {};
}

// Chooses a client with no networked one given; Use can supply that later.
DesktopSenderRoomClient::DesktopSenderRoomClient(CaptureRuntime& runtime)
    : env_(runtime.env()), client_(room::ChooseRoomClient(runtime.env(), nullptr)) {}

std::shared_ptr<room::RoomClient> DesktopSenderRoomClient::Get() const {
  std::lock_guard lock(mu_);
  return client_;
}

void DesktopSenderRoomClient::Use(std::shared_ptr<room::RoomClient> networked) {
  // The choice is made before the lock is taken. Transports already built hold their own pointer
  // and keep the client they started with.
  auto chosen = room::ChooseRoomClient(env_, std::move(networked));
  std::lock_guard lock(mu_);
  client_ = std::move(chosen);
}

// Stores the client as given, without the choice that Use makes.
void DesktopSenderRoomClient::Set(std::shared_ptr<room::RoomClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

base::Result<std::shared_ptr<DesktopSenderTransport>> NewDesktopSenderTransport(
    const std::string& transport, std::shared_ptr<room::RoomClient> client, const capturelog::Writer& log,
    const PacingClock& clock, std::function<void()> requestKeyFrame) {
  // Case and outer spaces do not count, so " LiveKit-Room " matches. An empty name and "whip" lead
  // to the room transport as well, while an unknown name is quoted in the error as it was
  // received.
  std::string name = base::ToLower(base::TrimSpace(transport));
  if (name.empty() || name == "whip" || name == "livekit-room") {
    DesktopSenderLiveKitRoomTransport::Options options;
    options.client = std::move(client);
    options.log = &log;
    options.clock = &clock;
    options.requestKeyFrame = std::move(requestKeyFrame);
    return std::shared_ptr<DesktopSenderTransport>(std::make_shared<DesktopSenderLiveKitRoomTransport>(options));
  }
  if (name == "native") return std::shared_ptr<DesktopSenderTransport>(std::make_shared<DesktopSenderNativeTransport>());
  return base::Error::New("desktop sender transport " + base::Quote(transport) + " is not supported");
}

}  // namespace velmora::capture::desktopsender
