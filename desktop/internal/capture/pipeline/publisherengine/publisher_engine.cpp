/*
 * Publishes a capture's video, and its sound when wanted, to a LiveKit room from encoded or raw
 * samples that a media bridge holds. The caller joins first with EnsureConnected and then repeats
 * Sync, which creates a missing track once the bridge has a sample for it and reports in the
 * returned state what is still awaited. Samples do not pass through Sync: once a track is bound, a
 * writer moves them from the bridge to the room by way of a sample provider. Interrupt breaks a
 * join or publish in flight, after which Reset is needed before the engine works again. Refusals
 * and retry waits belong to one room and are forgotten when it is left.
 */
#include "internal/capture/pipeline/publisherengine/publisher_engine.h"

#include <mutex>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/capture/model/keyframe_requests.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/encoderselect/selection.h"
#include "internal/capture/pipeline/sampleprovider/sample_provider.h"

namespace velmora::capture::publisherengine {
namespace {

using sampleprovider::BridgeSampleProvider;
namespace es = engine_state;

// The published size when neither the sample nor the session's target gives a positive one.
constexpr int kFallbackWidth = 960;
constexpr int kFallbackHeight = 540;
// A publication the room failed is asked again after these waits, doubled
// from the first up to the last: every sync would otherwise add a track and
// an m-line more to each offer.
constexpr std::chrono::milliseconds kFirstRetryWait{1000};
constexpr std::chrono::milliseconds kLastRetryWait{30000};

std::string Normalized(const std::string& format) { return base::ToLower(base::TrimSpace(format)); }

// Expects text that went through Normalized. The spellings are the ones PublisherVideoCodec maps
// to H.264 and must stay in step with it: a spelling known only there would be held back for good
// whenever encoded video is required.
bool IsH264Format(const std::string& normalized) {
  return normalized == "video/h264" || normalized == "h264" || normalized == "avc" || normalized == "annexb-h264";
}

// Zero and negative sizes count as unknown. A sample width of 0 with a target of 1280 gives 1280;
// with a target of 0 as well it gives the fallback, 960 for the width.
int SizeOr(int sample, int64_t target, int fallback) {
  if (sample > 0) return sample;
  if (target > 0) return int(target);
  return fallback;
}

class LiveKitNativePublisherEngine : public NativePublisherEngine {
 public:
  // The log and the clock are kept by reference, so what the options point to must outlive the
  // engine. A null pointer selects the disabled writer or the system clock.
  explicit LiveKitNativePublisherEngine(LiveKitEngineOptions options)
      : bridge_(std::move(options.bridge)),
        videoEncoder_(std::move(options.videoEncoder)),
        roomClient_(std::move(options.roomClient)),
        requiresEncoded_(std::move(options.requiresEncodedVideoPath)),
        requestKeyFrame_(std::move(options.requestKeyFrame)),
        log_(options.log ? *options.log : capturelog::DisabledWriter()),
        clock_(options.clock ? *options.clock : base::SystemClock()) {}

  ~LiveKitNativePublisherEngine() override { Reset(); }

  // Safe to repeat: a standing room with the same URL and token is kept together with its tracks.
  // A change in either one, even just a renewed token, leaves the room and joins afresh, so the
  // tracks must then be published again by Sync.
  NativePublisherEngineResult EnsureConnected(const NativePublishContext& context) override {
    std::lock_guard lock(mu_);
    if (Interrupted()) return InterruptedLocked();
    // Checked before anything is released: an incomplete context reports an error but leaves a
    // room that is already joined, and its tracks, in place.
    if (base::TrimSpace(context.liveKitUrl).empty() || base::TrimSpace(context.token).empty()) {
      state_.state = es::kWaitingPublishContext;
      state_.signalingConnected = false;
      state_.lastError = "livekit publish context is incomplete";
      return {state_, base::Error::New(state_.lastError)};
    }
    if (room_) {
      if (std::string lost = LostReason(); !lost.empty()) {
        // Reported once; the next call joins again.
        ResetLocked();
        // Set after the reset, which replaces the whole state and would wipe these fields.
        state_.state = es::kConnectFailed;
        state_.lastError = ErrRoomLostText() + lost;
        log_.Logf("helper runtime room connection lost err={}", base::Quote(lost));
        return {state_, base::Error::New(state_.lastError)};
      }
    }
    if (room_ && context.liveKitUrl == currentUrl_ && context.token == currentToken_) {
      state_.signalingConnected = true;
      // Only the idle state is raised here. A state that Sync has set, such as published tracks,
      // survives the repeated connect call.
      if (state_.state == es::kIdle) state_.state = es::kSignalingConnected;
      state_.lastError.clear();
      return {state_, {}};
    }
    // Also drops the refusals and retry waits of the former room, so that both tracks get a first
    // attempt in the new one.
    ResetLocked();
    std::shared_ptr<room::RoomClient> client = roomClient_ ? roomClient_() : nullptr;
    if (!client) client = room::NewUnavailableRoomClient();
    room::ConnectOptions connectOptions;
    // The engine only sends, so it asks for no one else's tracks.
    connectOptions.autoSubscribe = false;
    // Only the loss of the room is heard, on the room's own task: it must not
    // take mu_, which Disconnect may hold while it waits for that task.
    const uint64_t generation = ++roomGeneration_;
    // Captures the shared record and not the engine, so a late call finds valid memory even after
    // the engine is gone. The generation filters old rooms: when room 1 reports its end after room
    // 2 has begun, 1 differs from 2 and the reason is dropped. An empty reason is not counted as a
    // loss.
    connectOptions.events.onDisconnected = [lost = lost_, generation](const std::string& reason) {
      if (reason.empty()) return;
      std::lock_guard lostLock(lost->mu);
      if (lost->generation == generation) lost->reason = reason;
    };
    {
      std::lock_guard lostLock(lost_->mu);
      // Must be done before Connect, since the callback may run while the join is still under way;
      // clearing the reason afterwards could erase a real loss.
      lost_->generation = generation;
      lost_->reason.clear();
    }
    // The join ends at once when the engine is interrupted meanwhile.
    auto [joinCtx, cancelJoin] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard live(liveMu_);
      // The flag is tested and the cancel function stored under one lock. An interruption that
      // came earlier is seen here, and a later one finds cancelJoin_; with two separate locks one
      // could fall between and leave the join running.
      if (interrupted_) return InterruptedLocked();
      cancelJoin_ = cancelJoin;
    }
    auto joined = client->Connect(joinCtx, context.liveKitUrl, context.token, connectOptions);
    {
      std::lock_guard live(liveMu_);
      cancelJoin_ = nullptr;
    }
    if (Interrupted()) {
      // The join can succeed just as it is interrupted. Interrupt has no hold on this room yet,
      // because it is not stored in liveRoom_, so it has to be left here.
      if (joined.ok()) (*joined)->Disconnect();
      return InterruptedLocked();
    }
    if (!joined.ok()) {
      state_.state = es::kConnectFailed;
      state_.signalingConnected = false;
      state_.lastError = joined.error().message();
      return {state_, joined.error()};
    }
    client_ = client;
    room_ = *joined;
    SetLiveRoom(room_);
    currentUrl_ = context.liveKitUrl;
    currentToken_ = context.token;
    state_.state = es::kSignalingConnected;
    state_.signalingConnected = true;
    state_.lastError.clear();
    return {state_, {}};
  }

  // Waits for mu_, so a join or publish in flight must return first; calling Interrupt beforehand
  // shortens that wait.
  void Reset() override {
    std::lock_guard lock(mu_);
    ResetLocked();
    // The reset that follows an interruption ends it.
    std::lock_guard live(liveMu_);
    interrupted_ = false;
  }

  // Leaves the room (ending a publish that waits for its answer) and cancels
  // a join under way; until the next reset every call ends at once.
  void Interrupt() override {
    std::shared_ptr<room::Room> room;
    std::function<void()> cancelJoin;
    {
      std::lock_guard lock(liveMu_);
      interrupted_ = true;
      room = liveRoom_;
      cancelJoin = cancelJoin_;
    }
    // Both calls run on copies with liveMu_ released, because the call they wake takes that lock
    // to see that it was interrupted, and Disconnect may wait for the room's task.
    if (cancelJoin) cancelJoin();
    if (room) room->Disconnect();
  }

  // Meant to be called again and again; each call tries only what is missing. It returns no error
  // when every wanted track is published, or when the room refused one and the other is up. Video
  // is always wanted, sound only when the session includes it and has a producer.
  NativePublisherEngineResult Sync(const NativePublisherPrepareRequest& request,
                                   const NativePublisherState& publisher) override {
    std::lock_guard lock(mu_);
    if (Interrupted()) return InterruptedLocked();
    if (!room_) {
      state_.state = es::kWaitingRoomConnect;
      state_.signalingConnected = false;
      state_.lastError = "native publisher room is not connected";
      return {state_, base::Error::New(state_.lastError)};
    }
    if (std::string lost = LostReason(); !lost.empty()) {
      // The room stays until the next connect call releases it.
      state_.state = es::kWaitingRoomConnect;
      state_.signalingConnected = false;
      state_.lastError = ErrRoomLostText() + lost;
      return {state_, base::Error::New(state_.lastError)};
    }
    // A video line the room refused stays refused for this room: publishing
    // again would only add another transceiver the room refuses.
    base::Error videoErr = videoRefused_.empty() ? EnsureVideoTrackLocked(request, publisher) : base::Error();
    // Only the call that meets the refusal gets this error. Later calls skip the attempt and have
    // just the stored text, which is why the branches below test videoRefused_ and not videoErr.
    if (videoErr.Is(room::ErrTrackRefused())) {
      videoRefused_ = videoErr.message();
      log_.Logf("helper runtime video track refused err={}", base::Quote(videoRefused_));
    }
    // A publish the interruption ended failed only because of it.
    if (Interrupted()) return InterruptedLocked();
    // A refused audio line stays refused for this room too.
    base::Error audioErr = audioRefused_.empty() ? EnsureAudioTrackLocked(request, publisher) : base::Error();
    if (audioErr.Is(room::ErrTrackRefused())) {
      audioRefused_ = audioErr.message();
      log_.Logf("helper runtime audio track refused err={}", base::Quote(audioRefused_));
    }
    if (Interrupted()) return InterruptedLocked();
    // Taken from the publications and not from the errors, since an empty error can also mean that
    // a refused track was skipped or that no sound is wanted.
    const bool videoPublished = video_.pub != nullptr;
    const bool audioPublished = audio_.pub != nullptr;
    state_.videoTrackPublished = videoPublished;
    state_.audioTrackPublished = audioPublished;
    if (video_.provider) {
      // Only reads the provider's counters, so the figures are as fresh as the latest Sync.
      state_.publishedVideoSamples = video_.provider->PublishedSamplesSnapshot();
      state_.lastPublishedVideoSampleAt = video_.provider->LastPublishedAtSnapshot();
    }
    // The same condition under which EnsureAudioTrackLocked does any work; if the two differed, a
    // missing sound track could be awaited that nothing tries to publish.
    const bool wantsAudio = request.session.includeAudio && !publisher.audioProducerId.empty();
    if (!videoRefused_.empty() && wantsAudio && audioPublished) {
      // The share goes on with its sound; the state names the refused track.
      state_.state = es::kTracksPublished;
      state_.lastError = videoRefused_;
      return {state_, {}};
    }
    if (!videoRefused_.empty() && wantsAudio && audioErr.Is(ErrNativePublisherAwaitingEncodedSamples())) {
      // The refusal can come before the first sound sample: the share waits
      // for it as for any missing sample, still naming the refused track.
      base::Error err = base::Error::Wrap(videoRefused_ + "; ", audioErr);
      state_.state = es::kWaitingAudioPublish;
      state_.lastError = err.message();
      return {state_, err};
    }
    if (!videoRefused_.empty() && wantsAudio && audioErr && audio_.failed) {
      // A sound publication that failed is tried again after its wait: the
      // share waits for it, still naming the refused track, and does not end.
      state_.state = es::kWaitingAudioPublish;
      state_.lastError = videoRefused_ + "; " + audioErr.message();
      // Wraps the not-ready error in place of the room's own, so a caller testing with Is sees a
      // wait, while the room's text survives in the message.
      return {state_, base::Error::Wrap(state_.lastError + ": ", ErrNativePublisherNotReady())};
    }
    // Left to the cases where the video line stands or may still come. With both lines refused
    // nothing can be shared, and the code below reports an error.
    if (!audioRefused_.empty() && wantsAudio && videoRefused_.empty()) {
      if (videoPublished) {
        // The share goes on with its video; the state names the refused track.
        state_.state = es::kTracksPublished;
        state_.lastError = audioRefused_;
        return {state_, {}};
      }
      if (videoErr.Is(ErrNativePublisherAwaitingEncodedSamples())) {
        // Refused before the first video sample: a wait for it, naming the
        // refused track.
        base::Error err = base::Error::Wrap(audioRefused_ + "; ", videoErr);
        state_.state = es::kWaitingVideoPublish;
        state_.lastError = err.message();
        return {state_, err};
      }
      if (videoErr && video_.failed) {
        // A video publication that failed is tried again after its wait.
        state_.state = es::kWaitingVideoPublish;
        state_.lastError = audioRefused_ + "; " + videoErr.message();
        return {state_, base::Error::Wrap(state_.lastError + ": ", ErrNativePublisherNotReady())};
      }
    }
    // Reached with refused video when no sound is wanted, when sound was refused too, or when it
    // failed before a publication was tried, for example on an unknown format. From the second
    // call on videoErr is empty because the attempt was skipped, so the stored text is put back to
    // keep the failure visible.
    if (!videoRefused_.empty() && !videoErr) videoErr = base::Error::New(videoRefused_);
    if (!videoPublished || (wantsAudio && !audioPublished)) {
      base::Error err;
      // When both tracks fail, the video error wins and the sound's is not reported. With video up
      // and sound still without a sample, the state is the wait for audio.
      if (videoErr) {
        state_.state = es::kWaitingVideoPublish;
        err = videoErr;
      } else if (audioErr) {
        state_.state = es::kWaitingAudioPublish;
        err = audioErr;
      } else {
        state_.state = es::kWaitingEncodedSamples;
        err = ErrNativePublisherAwaitingEncodedSamples();
      }
      state_.lastError = err.message();
      return {state_, err};
    }
    state_.state = es::kTracksPublished;
    state_.lastError.clear();
    return {state_, {}};
  }

 private:
  // Why the current room was lost (empty while it stands), written by the
  // room's task for the connection of that generation.
  struct Lost {
    // Guards the two fields below, which the room's task writes while engine calls read them.
    std::mutex mu;
    uint64_t generation = 0;
    std::string reason;
  };

  static const std::string& ErrRoomLostText() {
    static const std::string text = "native publisher room connection was lost: ";
    return text;
  }

  std::string LostReason() {
    // The caller holds mu_, which guards roomGeneration_; this lock is taken after it and held
    // only for the read.
    std::lock_guard lock(lost_->mu);
    return lost_->generation == roomGeneration_ ? lost_->reason : std::string();
  }

  bool Interrupted() {
    // Must not be called with liveMu_ held, as the mutex is not recursive.
    std::lock_guard lock(liveMu_);
    return interrupted_;
  }

  // What an interrupted call returns: one of the waits the helper rides out,
  // since the stop that interrupted it follows.
  NativePublisherEngineResult InterruptedLocked() {
    // Leaves state_.state as it was and changes only the error text. It must not take liveMu_ or
    // call Interrupted, because EnsureConnected calls it with that lock held.
    base::Error err = base::Error::Wrap("native publisher was stopped: ", ErrNativePublisherNotReady());
    state_.lastError = err.message();
    return {state_, err};
  }

  void SetLiveRoom(std::shared_ptr<room::Room> room) {
    std::lock_guard lock(liveMu_);
    liveRoom_ = std::move(room);
  }

  // The three pointers are filled together, and only after the room accepted the publication, so a
  // non-null pub also means that the provider can be used. Before that only the retry fields carry
  // anything.
  struct Track {
    std::shared_ptr<room::LocalTrack> track;
    std::shared_ptr<room::TrackPublication> pub;
    std::shared_ptr<BridgeSampleProvider> provider;
    // The last failed publication and when it may be tried again.
    base::Error failed;
    base::Time retryAt{};
    std::chrono::milliseconds retryWait{0};
  };

  // The failure stands until its retry time.
  base::Error HeldBack(const Track& t) const {
    // Once the time has passed the track may be tried, but the stored failure stays until a
    // publication succeeds or the room is reset.
    if (t.failed && clock_.Now() < t.retryAt) return t.failed;
    return {};
  }

  base::Error Failed(Track& t, base::Error err) {
    // A wait of zero marks the first failure. The waits run 1000, 2000, 4000, 8000 and 16000 ms;
    // the next doubling, 32000, is cut to 30000, where it stays.
    t.retryWait = t.retryWait.count() == 0 ? kFirstRetryWait : std::min(t.retryWait * 2, kLastRetryWait);
    t.retryAt = clock_.Now() + t.retryWait;
    t.failed = err;
    log_.Logf("helper runtime track publish failed retryInMs={} err={}", t.retryWait.count(), base::Quote(err.message()));
    return err;
  }

  static void Published(Track& t, std::shared_ptr<room::LocalTrack> track, std::shared_ptr<room::TrackPublication> pub,
                        std::shared_ptr<BridgeSampleProvider> provider) {
    // Replacing the whole struct also clears the stored failure and sets the retry wait back to
    // zero.
    t = Track{std::move(track), std::move(pub), std::move(provider)};
  }

  // Starts the provider's realtime writer or the track's pull writer once the
  // room client binds the track. Holds neither strongly: the track keeps the
  // callback, and the engine owns both.
  static void BindWriter(const std::shared_ptr<room::LocalTrack>& track,
                         const std::shared_ptr<BridgeSampleProvider>& provider) {
    std::weak_ptr<room::LocalTrack> weakTrack = track;
    std::weak_ptr<BridgeSampleProvider> weakProvider = provider;
    track->OnBind([weakTrack, weakProvider] {
      auto t = weakTrack.lock();
      auto p = weakProvider.lock();
      if (!t || !p) return;
      // The provider says whether it pushes samples itself; otherwise the track pulls from it. One
      // writer at most is started per bind, and none when the track or provider is already gone.
      if (p->UseRealtimeVideoWriter()) {
        p->StartRealtimeVideoWriter(t);
      } else if (p->UseRealtimeAudioWriter()) {
        p->StartRealtimeAudioWriter(t);
      } else {
        (void)t->StartWrite(p, [] {});
      }
    });
  }

  // A viewer's key-frame request goes to the software encoder when the
  // provider has one, else to the engine session that encodes the handle.
  void ServeKeyFrameRequests(room::LocalTrack& track, const std::shared_ptr<BridgeSampleProvider>& provider,
                             bool software, const std::string& handle) {
    std::weak_ptr<BridgeSampleProvider> weakProvider = provider;
    // Captures what it needs by copy, apart from the log, and does not touch the engine, so a
    // request needs none of its locks. The log must therefore outlive the track.
    track.OnKeyFrameRequest([&log = log_, weakProvider, software, handle, request = requestKeyFrame_] {
      log.Logf("helper runtime video keyframe-request handle={} encoder={}", handle,
               software ? "software-h264" : "native");
      if (software) {
        if (auto p = weakProvider.lock()) p->RequestKeyFrame();
      } else if (request) {
        request(handle);
      }
    });
  }

  // Needs a first sample, because its format decides the codec and its size the published
  // dimensions. Failures before PublishTrack are tried again on the next Sync without a wait; only
  // a failed publication starts the retry delay.
  base::Error EnsureVideoTrackLocked(const NativePublisherPrepareRequest& request,
                                     const NativePublisherState& publisher) {
    const Session& session = request.session;
    if (video_.pub) {
      // The codec and dimensions stay as published; a changed session reaches only the provider.
      video_.provider->UpdateSession(session);
      return {};
    }
    if (auto held = HeldBack(video_)) return held;
    const std::string& handle = publisher.videoProducerId;
    if (!bridge_ || handle.empty()) return base::Error::New("native video producer bridge is not ready");
    auto latest = bridge_->LatestSample(handle, kKindVideo);
    if (!latest) return ErrNativePublisherAwaitingEncodedSamples();
    const NativeMediaSample& sample = *latest;

    const bool requireEncoded = requiresEncoded_ && requiresEncoded_(session, publisher);
    log_.Logf("helper runtime video track gate backend={} producerState={} encoderMode={} latestFormat={} "
              "requiresEncodedVideoPath={}",
              publisher.videoProducerBackend, publisher.videoProducerState, session.videoEncoderMode, sample.format,
              requireEncoded);
    const std::string format = Normalized(sample.format);
    // Stricter than the codec mapping below: when encoded video is required, a VP8 sample waits
    // here too, although PublisherVideoCodec would accept it. Raw frames wait as well and do not
    // start the software encoder.
    if (requireEncoded && !IsH264Format(format)) {
      log_.Logf("helper runtime waiting for encoded video path producerBackend={} producerState={} encoderMode={} "
                "bridgeFormat={} size={}x{}",
                publisher.videoProducerBackend, publisher.videoProducerState, session.videoEncoderMode, sample.format,
                sample.width, sample.height);
      return ErrNativePublisherAwaitingEncodedSamples();
    }

    std::unique_ptr<SoftwareVideoEncoder> encoder;
    std::vector<std::string> rawFormats;
    PublisherCodec codec;
    auto mapped = PublisherVideoCodec(sample.format);
    if (mapped.ok()) {
      codec = *mapped;
    } else {
      // Reports the mapping error, which says that encoded samples are awaited, when no software
      // encoder can take this raw format.
      if (!videoEncoder_ || !videoEncoder_->Supports(sample.format) || !videoEncoder_->Available()) {
        return mapped.error();
      }
      auto created = videoEncoder_->Create(sample, session);
      if (!created.ok()) return base::Error::Wrap("software video encoder bootstrap failed: ", created.error());
      encoder = std::move(*created);
      // The track carries the encoder's H.264 output, while rawFormats names what the bridge
      // delivers.
      codec.capability = {"video/H264", 90000, 0, kH264Fmtp};
      codec.expectedFormat.clear();
      rawFormats = {format};
    }

    auto client = client_;
    auto track = client->NewLocalTrack(codec.capability);
    if (!track.ok()) {
      // The encoder belongs to this function until it is moved into the options below, so this
      // exit has to close it.
      if (encoder) (void)encoder->Close();
      return track.error();
    }
    sampleprovider::BridgeSampleProviderOptions o;
    o.bridge = bridge_;
    o.handle = handle;
    o.kind = kKindVideo;
    o.expectedFormat = codec.expectedFormat;
    o.rawVideoFormats = rawFormats;
    o.videoEncoder = std::move(encoder);
    o.fallbackDuration = sampleprovider::VideoFallbackDuration(session.targetFrameRate);
    o.session = session;
    o.log = &log_;
    o.clock = &clock_;
    // Read between the two moves: encoder is already empty here, and after the next line
    // o.videoEncoder will be too.
    const bool software = o.videoEncoder != nullptr;
    auto provider = std::make_shared<BridgeSampleProvider>(std::move(o));
    log_.Logf("stage 7: video track publish started backend={} producerState={} encoderMode={} latestFormat={} "
              "requiresEncodedVideoPath={}",
              publisher.videoProducerBackend, publisher.videoProducerState, session.videoEncoderMode, sample.format,
              requireEncoded);
    // Both callbacks are set before PublishTrack, so they are in place when the room client binds
    // the track or a viewer asks for a key frame.
    BindWriter(*track, provider);
    ServeKeyFrameRequests(**track, provider, software, handle);

    room::TrackPublicationOptions options;
    options.name = PublisherTrackName("screen", request);
    options.source = room::TrackSource::kScreenShare;
    options.videoWidth = SizeOr(sample.width, session.targetWidth, kFallbackWidth);
    options.videoHeight = SizeOr(sample.height, session.targetHeight, kFallbackHeight);
    // Waits for the room's answer with mu_ held. Interrupt can still end it, because it reaches
    // the room through liveRoom_.
    auto pub = room_->PublishTrack(*track, options);
    // The new provider and track are not in video_ yet, so a reset would not find them; they are
    // closed here.
    if (!pub.ok()) {
      (void)provider->Close();
      (*track)->Close();
      // A refusal is final for this room; the caller keeps it.
      return pub.error().Is(room::ErrTrackRefused()) ? pub.error() : Failed(video_, pub.error());
    }
    Published(video_, *track, *pub, provider);
    log_.Logf("helper runtime video track published codec={} fmtp={} bridgeFormat={} size={}x{} providerFormat={} "
              "backend={} producerState={} encoderMode={} requiresEncodedVideoPath={}",
              codec.capability.mimeType, base::Quote(codec.capability.sdpFmtpLine), sample.format, options.videoWidth,
              options.videoHeight, software ? std::string("software-h264") : codec.expectedFormat,
              publisher.videoProducerBackend, publisher.videoProducerState, session.videoEncoderMode, requireEncoded);
    return {};
  }

  base::Error EnsureAudioTrackLocked(const NativePublisherPrepareRequest& request,
                                     const NativePublisherState& publisher) {
    const Session& session = request.session;
    // Sound that is not wanted is no error. A track published earlier is not withdrawn here when
    // the session turns sound off; it stays until the room is left.
    if (!session.includeAudio || publisher.audioProducerId.empty()) return {};
    if (audio_.pub) {
      audio_.provider->UpdateSession(session);
      return {};
    }
    if (auto held = HeldBack(audio_)) return held;
    if (!bridge_) return base::Error::New("native audio producer bridge is not ready");
    std::string handle = publisher.audioProducerId;
    // Drops the six characters of the suffix, so "cap1:audio" becomes "cap1". The bridge is asked
    // with the bare handle, and the sample kind tells sound from video.
    if (base::HasSuffix(handle, ":audio")) handle.resize(handle.size() - 6);
    auto latest = bridge_->LatestSample(handle, kKindAudio);
    if (!latest) return ErrNativePublisherAwaitingEncodedSamples();
    auto codec = PublisherAudioCodec(latest->format);
    // Unlike video, sound has no encoder to fall back on: any format other than Opus is an error
    // until the bridge delivers Opus.
    if (!codec.ok()) return codec.error();
    auto track = client_->NewLocalTrack(codec->capability);
    if (!track.ok()) return track.error();

    sampleprovider::BridgeSampleProviderOptions o;
    o.bridge = bridge_;
    o.handle = handle;
    o.kind = kKindAudio;
    o.expectedFormat = codec->expectedFormat;
    o.fallbackDuration = std::chrono::milliseconds(20);
    o.session = session;
    o.log = &log_;
    o.clock = &clock_;
    auto provider = std::make_shared<BridgeSampleProvider>(std::move(o));
    log_.Logf("stage 8: audio track publish started backend={} producerState={} format={}",
              publisher.audioProducerBackend, publisher.audioProducerState, latest->format);
    BindWriter(*track, provider);

    room::TrackPublicationOptions options;
    options.name = PublisherTrackName("screen-audio", request);
    options.source = room::TrackSource::kScreenShareAudio;
    // Discontinuous transmission thins out packets during silence; it is turned off, and both
    // channels are kept.
    options.disableDtx = true;
    options.stereo = true;
    auto pub = room_->PublishTrack(*track, options);
    if (!pub.ok()) {
      (void)provider->Close();
      (*track)->Close();
      return pub.error().Is(room::ErrTrackRefused()) ? pub.error() : Failed(audio_, pub.error());
    }
    Published(audio_, *track, *pub, provider);
    return {};
  }

  // Needs mu_. Touches neither interrupted_ nor roomGeneration_, so an interruption outlasts the
  // reset inside EnsureConnected, and generations keep growing from room to room.
  void ResetLocked() {
    for (Track* t : {&video_, &audio_}) {
      // Providers are closed first, before the tracks they feed are unpublished and closed.
      if (t->provider) (void)t->provider->Close();
      t->provider.reset();
    }
    if (room_) {
      for (Track* t : {&video_, &audio_}) {
        if (!t->pub) continue;
        std::string sid = t->pub->Sid();
        // A publication without an id cannot be named to the room; it goes with the disconnect
        // below.
        if (!base::TrimSpace(sid).empty()) (void)room_->UnpublishTrack(sid);
        if (auto track = t->pub->Track()) track->Close();
      }
      room_->Disconnect();
      room_.reset();
      SetLiveRoom(nullptr);
    }
    for (Track* t : {&video_, &audio_}) {
      // May be the track already closed through its publication above, so Close has to bear a
      // second call.
      if (t->track) t->track->Close();
      *t = Track{};
    }
    client_.reset();
    videoRefused_.clear();
    audioRefused_.clear();
    currentUrl_.clear();
    currentToken_.clear();
    state_ = NativePublisherEngineState{};
  }

  const std::shared_ptr<mediabridge::NativeMediaBridge> bridge_;
  const std::shared_ptr<const SoftwareVideoEncoderFactory> videoEncoder_;
  const std::function<std::shared_ptr<room::RoomClient>()> roomClient_;
  const std::function<bool(const Session&, const NativePublisherState&)> requiresEncoded_;
  const std::function<void(const std::string&)> requestKeyFrame_;
  const capturelog::Writer& log_;
  const base::Clock& clock_;

  // Held through whole calls, including joins and publishes. Where locks nest, this one is taken
  // first and liveMu_ or the lock in lost_ after it.
  std::mutex mu_;
  const std::shared_ptr<Lost> lost_ = std::make_shared<Lost>();
  uint64_t roomGeneration_ = 0;  // under mu_
  // The client that joined the current room; tracks are created by the same one.
  std::shared_ptr<room::RoomClient> client_;
  std::shared_ptr<room::Room> room_;
  std::string currentUrl_, currentToken_;
  NativePublisherEngineState state_;
  Track video_, audio_;
  std::string videoRefused_;  // why the room refused the video line, for this room
  std::string audioRefused_;  // the same for the audio line
  // room_ as Interrupt sees it, without mu_, which a call in flight holds.
  std::mutex liveMu_;
  std::shared_ptr<room::Room> liveRoom_;
  std::function<void()> cancelJoin_;  // of the join under way
  bool interrupted_ = false;          // since the last Reset
};

}  // namespace

// Case and outer spaces do not matter: " AVC " maps to H.264 with the expected format
// "video/h264". An error means the format is not one that can be sent as it is, which
// EnsureVideoTrackLocked takes as the cue to try the software encoder.
base::Result<PublisherCodec> PublisherVideoCodec(const std::string& format) {
  std::string f = Normalized(format);
  if (f == "avc" || f == "h264" || f == "video/h264" || f == "annexb-h264") {
    return PublisherCodec{{"video/H264", 90000, 0, kH264Fmtp}, "video/h264"};
  }
  if (f == "vp8" || f == "video/vp8") return PublisherCodec{{"video/VP8", 90000, 0, ""}, "video/vp8"};
  return base::Error::New("native publisher is waiting for encoded video samples; current bridge format is " +
                          base::Quote(format));
}

base::Result<PublisherCodec> PublisherAudioCodec(const std::string& format) {
  std::string f = Normalized(format);
  // Opus is announced as 48000 Hz with two channels in SDP whatever the sound holds.
  if (f == "opus" || f == "audio/opus") return PublisherCodec{{"audio/opus", 48000, 2, ""}, "audio/opus"};
  return base::Error::New("native publisher is waiting for encoded audio samples; current bridge format is " +
                          base::Quote(format));
}

// Takes the first label that is not blank, the session's before the source's, and falls back to
// the source id. With both labels blank and the id "display:1", the prefix "screen" gives
// "screen:display:1".
std::string PublisherTrackName(const std::string& prefix, const NativePublisherPrepareRequest& request) {
  std::string label = base::TrimSpace(request.session.sourceLabel);
  if (label.empty()) label = base::TrimSpace(request.source.label);
  if (label.empty()) label = request.session.sourceId;
  return prefix + ":" + label;
}

std::shared_ptr<NativePublisherEngine> NewLiveKitNativePublisherEngine(LiveKitEngineOptions options) {
  return std::make_shared<LiveKitNativePublisherEngine>(std::move(options));
}

// The callbacks and the log and clock pointers refer into the runtime, so the runtime must outlive
// the engine.
std::shared_ptr<NativePublisherEngine> NewLiveKitNativePublisherEngine(
    CaptureRuntime& runtime, std::shared_ptr<mediabridge::NativeMediaBridge> bridge) {
  LiveKitEngineOptions o;
  o.bridge = std::move(bridge);
  // Chosen once, when the engine is built, whereas the room client is looked up again at each join
  // and the encoded-path rule at each attempt to publish video.
  o.videoEncoder = encoderselect::CurrentWindowsVideoEncoderSelection(runtime).factory;
  auto& rooms = runtime.Table<desktopsender::DesktopSenderRoomClient>();
  o.roomClient = [&rooms] { return rooms.Get(); };
  o.requiresEncodedVideoPath = [&runtime](const Session& session, const NativePublisherState& state) {
    return encoderselect::PublisherRequiresEncodedVideoPath(runtime, session, state);
  };
  auto& keyFrames = runtime.Table<KeyFrameRequests>();
  o.requestKeyFrame = [&keyFrames](const std::string& handle) { (void)keyFrames.Request(handle); };
  o.log = &capturelog::LogOf(runtime);
  o.clock = &runtime.clock();
  return NewLiveKitNativePublisherEngine(std::move(o));
}

}  // namespace velmora::capture::publisherengine
