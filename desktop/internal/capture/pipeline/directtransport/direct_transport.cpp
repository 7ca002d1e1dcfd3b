/*
 * Publishes a captured screen, and its sound if wanted, into a room and reports how far that has
 * come. A prepare binds session, context and room, allocates producers, then takes one of two
 * paths: a bootstrap that includes video starts a desktop sender before the producers, and
 * otherwise the publisher engine connects and syncs from the media bridge. Operations change a
 * working state under one lock and copy it out for State(), which never waits for them. An
 * interruption stays in force until Reset.
 */
#include "internal/capture/pipeline/directtransport/direct_transport.h"

#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/registry.h"
#include "internal/capture/pipeline/encoderselect/selection.h"
#include "internal/capture/pipeline/producers/producer_runtime.h"
#include "internal/capture/pipeline/publisherengine/publisher_engine.h"

namespace velmora::capture::directtransport {
namespace {

constexpr char kNoSession[] = "no native desktop capture session is active";
constexpr char kContextMissing[] = "livekit publish context is missing";
constexpr char kSenderBackend[] = "desktop-sender-livekit-room";
constexpr char kSenderWaiting[] = "desktop sender is waiting for the first real H264 sample";
constexpr char kSenderNotRegistered[] = "desktop sender is not registered for the current runtime handle";

int OneOrZero(bool b) { return b ? 1 : 0; }

std::string ErrText(const base::Error& err) { return err.ok() ? std::string("<nil>") : err.message(); }

// Three locks divide the work. opMu_ is the outer one and serialises the operations; publishedMu_
// and interruptMu_ are taken briefly inside it and never together. Keep that order, and call
// nothing slow under the two inner ones.
class DirectNativePublisherTransport : public NativePublisherTransport {
 public:
  // An option left empty gets the real implementation, so a caller can replace the producers,
  // display probe, encoder or engine one at a time.
  DirectNativePublisherTransport(CaptureRuntime& runtime, const capture::Capabilities& capabilities,
                                 DirectTransportOptions options)
      : runtime_(runtime),
        log_(capturelog::LogOf(runtime)),
        senders_(runtime.Table<desktopsender::DesktopSenderRegistry>()),
        platformAdapter_(capabilities.adapter),
        producerFactory_(options.producerFactory ? std::move(options.producerFactory)
                                                 : NativeProducerFactory(producers::AllocateNativeProducers)),
        displays_(options.displays ? std::move(options.displays)
                                   : std::shared_ptr<producers::DisplayProbe>(producers::NewSystemDisplayProbe())),
        encoder_(options.encoder ? std::move(options.encoder)
                                 : std::make_shared<const encoderselect::WindowsNativeEncoder>(runtime)) {
    mediabridge::NativeMediaBridge::Options bridgeOptions;
    bridgeOptions.clock = &runtime.clock();
    bridgeOptions.log = &log_;
    // The bridge has to exist before the next two objects, because the producer runtime and the
    // engine are both built on this one instance: one side feeds it, the other reads it.
    bridge_ = std::make_shared<mediabridge::NativeMediaBridge>(bridgeOptions);
    // The probe is passed as a plain object, not as the shared pointer. displays_ is declared
    // before producerRuntime_, so it is destroyed after it.
    producerRuntime_ = producers::NewNativeProducerRuntime(runtime, bridge_, *displays_);
    engine_ = options.engineFactory ? options.engineFactory(bridge_)
                                    : publisherengine::NewLiveKitNativePublisherEngine(runtime, bridge_);
    state_ = InitialState();
    published_ = state_;
  }

  // Stops producers and engine tracks while the members they use still exist.
  ~DirectNativePublisherTransport() override { (void)Reset(); }

  // The three Bind calls share one shape: take opMu_, let a Locked helper change the working
  // state, publish the result. Prepare uses the same helpers under the lock it already holds;
  // calling the public forms from there would lock a std::mutex twice on one thread.
  NativePublisherState BindContext(const NativePublishContext& context) override {
    std::lock_guard op(opMu_);
    BindContextLocked(context);
    return Publish();
  }

  NativePublisherState BindRoom(const RoomBinding& binding) override {
    std::lock_guard op(opMu_);
    BindRoomLocked(binding);
    return Publish();
  }

  NativePublisherState BindSession(const Session& session) override {
    std::lock_guard op(opMu_);
    BindSessionLocked(session);
    return Publish();
  }

  NativePublisherCapabilities Capabilities() override { return DirectTransportCapabilities(); }

  // Runs PrepareLocked and returns the state together with the error. Waiting for the first
  // encoded sample is an error result too, so an error here does not by itself mean that the
  // allocation is gone.
  NativePublisherPrepareResult Prepare(const NativePublisherPrepareRequest& request) override {
    std::lock_guard op(opMu_);
    base::Error err = PrepareLocked(request);
    if (err && Interrupted() && !err.Is(ErrNativePublisherNotReady())) {
      // Failed only because the stop that follows cut it short.
      err = StoppedError();
      // Only the text changes; the stage words set where the prepare failed stay. An error that is
      // already a not-ready one never gets here and keeps its own message.
      state_.lastError = err.message();
    }
    return {Publish(), err};
  }

  // There is no error result: a failure shows in lastError and the stage words of the returned
  // state.
  NativePublisherState Refresh() override {
    std::lock_guard op(opMu_);
    RefreshLocked();
    return Publish();
  }

  NativePublisherState Reset() override {
    std::lock_guard op(opMu_);
    // BindSession empties videoProducerId without stopping anything, so the id can be blank while
    // producers still run. startedHandle_ still names them then.
    std::string handle = !state_.videoProducerId.empty() ? state_.videoProducerId : startedHandle_;
    if (!handle.empty()) {
      // Shutdown is given a state, so a copy carries the chosen handle and the working state is
      // left alone until it is rebuilt below.
      NativePublisherState owned = state_;
      owned.videoProducerId = handle;
      producerRuntime_->Shutdown(owned);
    }
    startedHandle_.clear();
    engine_->Reset();
    // Without a remembered request the next prepare cannot match an earlier session, and a refresh
    // has no session to inspect or sync.
    lastPrepareReq_.reset();
    senderDegraded_ = false;
    state_ = InitialState();
    {
      // The reset that follows an interruption ends it.
      std::lock_guard lock(interruptMu_);
      // Cleared after the shutdown, so an Interrupt that came in while this Reset was working ends
      // with it as well.
      interrupted_ = false;
    }
    return Publish();
  }

  // Not under opMu_: it is what lets a held Prepare or Refresh end. A sender
  // that is joining or publishing gives up; the engine leaves its room.
  void Interrupt() override {
    // Copied out and called after the lock is released: the start being cancelled needs
    // interruptMu_ itself to clear cancelSenderStart_, and a callback run under the lock could
    // block it.
    std::function<void()> cancel;
    {
      std::lock_guard lock(interruptMu_);
      // Set even when no sender start is under way, so that a prepare that has not reached its
      // start yet still finds it.
      interrupted_ = true;
      cancel = cancelSenderStart_;
    }
    if (cancel) cancel();
    engine_->Interrupt();
  }

  // Reads the last published copy and not state_, so it answers during a long prepare, at the
  // price of lagging behind until the next Publish.
  NativePublisherState State() override {
    std::lock_guard lock(publishedMu_);
    return published_;
  }

 private:
  NativePublisherState InitialState() const {
    NativePublisherState s;
    s.state = "idle";
    s.transportState = "idle";
    s.adapter = kDirectTransportAdapter;
    s.helperLogPath = base::TrimSpace(runtime_.env().Get(capturelog::kLogPathEnv));
    s.requiresNativeFrames = true;
    return s;
  }

  // Makes the working state what State() reports.
  NativePublisherState Publish() {
    // Also called in the middle of a prepare or refresh, just before a call that may take long, so
    // State() shows the stage being worked on. The copy is returned while the lock is held, so the
    // caller gets exactly what was published.
    std::lock_guard lock(publishedMu_);
    published_ = state_;
    return published_;
  }

  // Clears what belongs to one session: ids, formats of the feed, counts, sample times and errors
  // of the publisher. Room name, room URL and their bound flags are kept, since they may have been
  // bound first. Nothing is stopped here; startedHandle_ goes on naming what still runs.
  void BindSessionLocked(const Session& session) {
    NativePublisherState& s = state_;
    senderDegraded_ = false;
    s.sessionId = session.id;
    s.state = "session-bound";
    s.transportState = "waiting-room-and-context";
    s.sessionBound = !session.id.empty();
    s.lastError.clear();
    s.readyToPublish = false;
    // With this false the next prepare cannot count as the same session, so it allocates anew and
    // first releases whatever startedHandle_ names.
    s.transportAllocated = false;
    s.videoEncoderBackend.clear();
    s.audioEncoderBackend.clear();
    s.videoFeedFormat.clear();
    s.audioFeedFormat.clear();
    s.videoEncodedReady = false;
    s.audioEncodedReady = false;
    s.videoProducerId.clear();
    s.videoProducerBackend.clear();
    s.videoProducerState.clear();
    s.audioProducerId.clear();
    s.audioProducerBackend.clear();
    s.audioProducerState.clear();
    s.runtimeReady = false;
    s.observedVideoFrames = 0;
    s.observedAudioFrames = 0;
    s.lastVideoSampleAt.clear();
    s.lastAudioSampleAt.clear();
    s.lastVideoWidth = 0;
    s.lastVideoHeight = 0;
    s.lastVideoStride = 0;
    s.debugVideoGeometry.clear();
    s.debugAudioPath.clear();
    s.publishedVideoSamples = 0;
    s.lastPublishedVideoSampleAt.clear();
  }

  void BindRoomLocked(const RoomBinding& binding) {
    NativePublisherState& s = state_;
    // An empty name keeps the earlier one, so a binding without a name leaves a bound room bound.
    if (!binding.roomName.empty()) s.roomName = binding.roomName;
    s.roomBound = !s.roomName.empty();
    // The stage words move only once a session is bound. With a session and no context the result
    // is "room-bound" and "waiting-publish-context"; with both it is "ready-for-allocation".
    if (s.sessionBound) {
      s.state = "room-bound";
      s.transportState = s.contextBound ? "ready-for-allocation" : "waiting-publish-context";
    }
    s.lastError.clear();
    s.readyToPublish = false;
  }

  void BindContextLocked(const NativePublishContext& context) {
    NativePublisherState& s = state_;
    if (!context.roomName.empty()) s.roomName = context.roomName;
    s.liveKitUrl = context.liveKitUrl;
    // Needs both URL and token. Unlike the room name, the URL is overwritten even by an empty one,
    // so an incomplete context unbinds an earlier one.
    s.contextBound = !context.liveKitUrl.empty() && !context.token.empty();
    s.roomBound = !s.roomName.empty();
    if (s.sessionBound) s.state = "context-bound";
    s.transportState = s.roomBound ? "ready-for-allocation" : "waiting-room-binding";
    s.lastError.clear();
    s.readyToPublish = false;
  }

  // Takes interruptMu_, so it must not be called where that lock is already held; the check in
  // AllocateLocked reads the flag directly for that reason.
  bool Interrupted() {
    std::lock_guard lock(interruptMu_);
    return interrupted_;
  }

  // A prepare that a stop cut short: a wait the helper rides out.
  static base::Error StoppedError() {
    return base::Error::Wrap("native publisher was stopped: ", ErrNativePublisherNotReady());
  }

  void SetStage(const std::string& word) {
    state_.state = word;
    state_.transportState = word;
  }

  // Records the stage and the message and hands the error back, so a caller can return the call
  // itself. readyToPublish and transportAllocated stay as they are; a caller that needs them
  // cleared does so first.
  base::Error Fail(const std::string& stage, const base::Error& err) {
    SetStage(stage);
    state_.lastError = err.message();
    return err;
  }

  // Two rules apply. Backend names and producer states are replaced only by a non-blank value, so
  // the names stored at allocation survive statistics that lack them. Counts, formats, sample
  // times and the backend error are overwritten as they come, so an error that has passed
  // disappears.
  void ApplyRuntimeStats(const NativeProducerRuntimeStats& stats) {
    NativePublisherState& s = state_;
    s.runtimeReady = stats.runtimeReady;
    s.observedVideoFrames = stats.observedVideoFrames;
    s.observedAudioFrames = stats.observedAudioFrames;
    if (!base::TrimSpace(stats.videoProducerBackend).empty()) s.videoProducerBackend = stats.videoProducerBackend;
    if (!base::TrimSpace(stats.audioProducerBackend).empty()) s.audioProducerBackend = stats.audioProducerBackend;
    if (!base::TrimSpace(stats.audioProducerState).empty()) s.audioProducerState = stats.audioProducerState;
    // Logged on a change of the word, whatever the new word is, so repeated refreshes in one state
    // write nothing.
    if (!base::TrimSpace(stats.videoProducerState).empty() && stats.videoProducerState != s.videoProducerState) {
      log_.Logf("stage 6.3: producerState switched to encoded feed old={} new={} lastVideoFormat={}",
                s.videoProducerState, stats.videoProducerState, stats.lastVideoFormat);
      s.videoProducerState = stats.videoProducerState;
    }
    s.lastVideoSampleAt = stats.lastVideoSampleAt;
    s.lastAudioSampleAt = stats.lastAudioSampleAt;
    s.lastVideoFormat = stats.lastVideoFormat;
    s.lastAudioFormat = stats.lastAudioFormat;
    s.lastVideoWidth = stats.lastVideoWidth;
    s.lastVideoHeight = stats.lastVideoHeight;
    s.lastVideoStride = stats.lastVideoStride;
    s.backendLastError = stats.backendLastError;
    s.debugVideoGeometry = stats.debugVideoGeometry;
    s.debugAudioPath = stats.debugAudioPath;
  }

  void RefreshRuntimeStats() { ApplyRuntimeStats(producerRuntime_->Stats(state_)); }

  enum class SenderProgress {
    kWaiting,    // for its first video unit, or for the room again
    kStreaming,  // video (and sound, unless the room refused it) reach the room
    kSoundOnly,  // the room refused the video line; the sound goes on
  };

  // The sender's progress as the publisher's.
  SenderProgress ApplySenderStatus(const std::string& handle, const Session& session, bool forRefresh) {
    NativePublisherState& s = state_;
    auto [stats, registered] = senders_.StatsForHandle(handle);
    std::string format = base::ToLower(base::TrimSpace(s.lastVideoFormat));
    // Either sign will do: the producers report H.264, or the sender has already sent a unit. The
    // second keeps video ready when the last format is blank.
    bool videoReady = format == "video/h264" || (registered && stats.videoSent > 0);
    s.videoEncoderBackend = kSenderBackend;
    s.audioEncoderBackend = kSenderBackend;
    s.videoFeedFormat = base::TrimSpace(s.lastVideoFormat).empty() ? "awaiting-video-feed" : s.lastVideoFormat;
    s.videoEncodedReady = videoReady;
    s.audioFeedFormat = s.lastAudioFormat;
    // A session without audio counts as ready, so a missing sound feed does not hold it back.
    s.audioEncodedReady = !session.includeAudio || base::EqualFold(base::TrimSpace(s.lastAudioFormat), "audio/opus");
    // Only a refresh gives a missing sender its own stage. During a prepare the same case falls
    // through to the waiting state at the end.
    if (forRefresh && !registered) {
      SetStage("desktop-sender-not-registered");
      s.readyToPublish = false;
      s.lastError = kSenderNotRegistered;
      return SenderProgress::kWaiting;
    }
    s.publishedVideoSamples = int64_t(stats.videoSent);
    // Replaces the producers' error that ApplyRuntimeStats has just stored, even with a blank one:
    // on this path backendLastError speaks for the sender once it is registered.
    if (registered) s.backendLastError = base::TrimSpace(stats.lastError);
    if (registered && !stats.videoRefused.empty()) {
      // The room refused the video line and takes the sound alone (without
      // sound the sender does not start): the share goes on but is never
      // ready to publish, and the state names the refused track, as on the
      // engine path.
      s.state = "waiting-first-video-sender-sample";
      s.transportState = "desktop-sender-awaiting-video";
      s.readyToPublish = false;
      s.lastError = stats.videoRefused;
      if (stats.state == "degraded") {
        // The sound failed too (a lost room among others): said as for a
        // degraded video share, and the next prepare allocates anew.
        s.transportState = "desktop-sender-degraded";
        if (!s.backendLastError.empty()) s.lastError = s.backendLastError;
        s.transportAllocated = false;
        senderDegraded_ = true;
        return SenderProgress::kWaiting;
      }
      return SenderProgress::kSoundOnly;
    }
    // Has to come before the plain streaming case below, which also holds once a unit was sent and
    // would report a broken sender as ready.
    if (registered && stats.videoSent > 0 && stats.state == "degraded") {
      // Sending failed after the first samples went out (a lost room among
      // others): not ready, with the sender's error, so the page learns of it.
      s.state = "video-published";
      s.transportState = "desktop-sender-degraded";
      s.readyToPublish = false;
      s.lastError = s.backendLastError.empty() ? "desktop sender is degraded" : s.backendLastError;
      // The next prepare allocates anew (a new sender joins the room again),
      // unless the sender streams again before it.
      s.transportAllocated = false;
      senderDegraded_ = true;
      return SenderProgress::kWaiting;
    }
    if (registered && stats.videoSent > 0) {
      s.state = "video-published";
      s.transportState = "desktop-sender-streaming";
      s.readyToPublish = true;
      // A refused audio line leaves the video going; the state names it.
      s.lastError = stats.audioRefused;
      // Guarded by the flag so that only an allocation withdrawn by a degraded reading is
      // restored. BindSessionLocked clears the flag, so a reading after a new binding cannot mark
      // the transport as allocated.
      if (senderDegraded_) {
        // Streaming again: the sender and the capture stay for later prepares.
        s.transportAllocated = true;
        senderDegraded_ = false;
      }
      return SenderProgress::kStreaming;
    }
    s.state = "waiting-first-video-sender-sample";
    s.transportState = "desktop-sender-awaiting-video";
    s.readyToPublish = false;
    // No unit has been sent and the producers name some format other than H.264: raw pictures are
    // still arriving. The message carries that format, and both log forms carry the sender's
    // counts to show where units stop.
    if (!format.empty() && format != "video/h264" && !videoReady) {
      s.lastError = "desktop sender is connected but runtime is still submitting raw " + s.lastVideoFormat +
                    "; first encoded H264 sample has not reached the sender";
      if (forRefresh) {
        log_.Logf("DESKTOP-SENDER-MARKER raw-feed-mismatch session={} handle={} producerState={} lastVideoFormat={} "
                  "senderOk=1 videoProduced={} videoSent={}",
                  s.sessionId, handle, s.videoProducerState, s.lastVideoFormat, stats.videoProduced, stats.videoSent);
      } else {
        log_.Logf("DESKTOP-SENDER-MARKER raw-feed-mismatch session={} handle={} producerState={} lastVideoFormat={} "
                  "senderOk={} videoProduced={} videoSent={}",
                  s.sessionId, handle, s.videoProducerState, s.lastVideoFormat, OneOrZero(registered),
                  stats.videoProduced, stats.videoSent);
      }
    } else if (forRefresh) {
      // A refresh rewrites the text each time, with the sender's own error first; a prepare fills
      // it in only when it is still empty.
      s.lastError = s.backendLastError.empty() ? std::string(kSenderWaiting) : s.backendLastError;
    } else if (s.lastError.empty()) {
      s.lastError = kSenderWaiting;
    }
    return SenderProgress::kWaiting;
  }

  void ApplyInspection(const Session& session) {
    NativeEncoderStatus status = encoder_->Inspect(session, state_, bridge_.get());
    NativePublisherState& s = state_;
    s.videoEncoderBackend = status.videoBackend;
    s.audioEncoderBackend = status.audioBackend;
    s.videoFeedFormat = status.videoFormat;
    s.audioFeedFormat = status.audioFormat;
    s.videoEncodedReady = status.videoReady;
    s.audioEncodedReady = status.audioReady;
    // Kept apart from lastError because the callers weigh it differently: a prepare takes it as it
    // is, a refresh uses it only when no other error is set.
    pendingInspectionError_ = status.lastError;
  }

  // stageWords is false when a refresh finds no signalling connection; the counts are taken over
  // but the earlier stage stays.
  void ApplyEngineSync(const NativePublisherEngineResult& synced, bool stageWords) {
    NativePublisherState& s = state_;
    if (stageWords) SetStage(synced.state.state);
    s.publishedVideoSamples = synced.state.publishedVideoSamples;
    s.lastPublishedVideoSampleAt = synced.state.lastPublishedVideoSampleAt;
    // A published track alone is not enough: with 0 samples sent the viewers have no picture yet,
    // so readiness starts at the first sample.
    s.readyToPublish = synced.state.videoTrackPublished && s.publishedVideoSamples > 0;
  }

  // The order matters: reject a missing session, compare with the last request, bind, then
  // allocate or update, and only then read statistics and judge the chosen path. Callers may
  // repeat it while it reports waiting; an unchanged request skips the allocation and just looks
  // again.
  base::Error PrepareLocked(const NativePublisherPrepareRequest& request) {
    const Session& session = request.session;
    const NativePublishContext& context = request.context;
    NativePublisherState& s = state_;
    log_.Logf("WINDOWS-ENCODE-PATH-MARKER-2 direct-transport prepare session={} sourceKind={} adapter={} "
              "encoderMode={} includeAudio={}",
              session.id, session.sourceKind, platformAdapter_,
              ResolveWindowsVideoEncoderMode(session.videoEncoderMode, runtime_.env()), session.includeAudio);
    std::string bootstrapText = base::TrimSpace(context.desktopSenderBootstrapJson);
    if (!bootstrapText.empty()) {
      log_.Logf("DESKTOP-SENDER-MARKER bootstrap-json-present session={} adapter=direct-native-publisher len={}",
                session.id, bootstrapText.size());
    } else {
      log_.Logf("DESKTOP-SENDER-MARKER bootstrap-json-empty session={} adapter=direct-native-publisher", session.id);
    }
    log_.Logf("DESKTOP-SENDER-MARKER prepare-path session={} sender-bootstrap-detected={} adapter=direct-native-publisher",
              session.id, OneOrZero(!bootstrapText.empty()));

    // Nothing is stopped here. What an earlier prepare started stays named by startedHandle_, for
    // Reset or the next allocation to release.
    if (session.id.empty() || session.state == "idle") {
      s.state = "idle";
      s.transportState = "waiting-session";
      s.sessionBound = false;
      s.transportAllocated = false;
      s.readyToPublish = false;
      s.lastError = kNoSession;
      return base::Error::New(kNoSession);
    }

    bool sameSession = false, profileChanged = false;
    // Comparing makes sense only while the earlier allocation stands. Another session, source or
    // audio choice needs new producers, whereas size, frame rate, bitrate and content hint can
    // change on running ones: going from 1500 to 2500 kbps gives profileChanged, switching the
    // sound on gives a new allocation.
    if (s.transportAllocated && lastPrepareReq_) {
      const Session& last = lastPrepareReq_->session;
      sameSession = session.id == last.id && request.source.id == lastPrepareReq_->source.id &&
                    session.sourceId == last.sourceId && session.includeAudio == last.includeAudio;
      profileChanged = sameSession && (session.targetWidth != last.targetWidth ||
                                       session.targetHeight != last.targetHeight ||
                                       session.targetFrameRate != last.targetFrameRate ||
                                       session.targetBitrateKbps != last.targetBitrateKbps ||
                                       session.contentHint != last.contentHint);
    }
    if (!sameSession) {
      // Must run before the context and room are bound below, because the stage words those
      // helpers set depend on sessionBound.
      BindSessionLocked(session);
    } else {
      s.sessionId = session.id;
      s.sessionBound = !session.id.empty();
    }

    // Checked ahead of the allocation, so no sender or producer is started for a room that could
    // not be joined.
    if (context.liveKitUrl.empty() || context.token.empty()) {
      SetStage("waiting-publish-context");
      s.lastError = kContextMissing;
      return base::Error::New(kContextMissing);
    }

    std::optional<DesktopSenderBootstrap> bootstrap;
    std::string handle;
    if (!bootstrapText.empty()) {
      auto parsed = desktopsender::ParseDesktopSenderBootstrapJSON(bootstrapText, log_);
      if (!parsed.ok()) return Fail("desktop-sender-bootstrap-invalid", parsed.error());
      bootstrap = *parsed;
      // Derived from the session id alone, which lets a refresh work out the same handle later
      // without having stored it.
      handle = RuntimeHandleFor(session.id);
      if (bootstrap) {
        log_.Logf("DESKTOP-SENDER-MARKER bootstrap-received session={} handle={} transport={} activeProfile={} "
                  "includeVideo={}",
                  session.id, handle, bootstrap->transport, bootstrap->video.activeProfile, bootstrap->includeVideo);
      }
    }
    // A bootstrap that parses but excludes video still takes the engine path, as does a missing
    // one.
    const bool senderPath = bootstrap && bootstrap->includeVideo;

    // The context goes first and the room binding second, so where both name a room the binding's
    // name wins.
    BindContextLocked(context);
    if (!request.roomBinding.roomName.empty()) {
      BindRoomLocked(request.roomBinding);
    } else if (!context.roomName.empty()) {
      RoomBinding named;
      named.roomName = context.roomName;
      BindRoomLocked(named);
    } else {
      // Neither the binding nor the context names a room. An earlier roomName stays visible in the
      // state but no longer counts as bound.
      s.roomBound = false;
      if (s.contextBound) {
        s.state = "context-bound";
        s.transportState = "ready-for-allocation";
      }
      s.lastError.clear();
    }

    if (!sameSession) {
      if (auto err = AllocateLocked(request, bootstrap, senderPath, handle)) return err;
    } else if (profileChanged) {
      // On failure the request is not remembered, so lastPrepareReq_ keeps the old profile and the
      // next prepare sees the difference and tries the update again.
      if (auto err = producerRuntime_->UpdateProfile({session, request.source}, s)) {
        s.lastError = err.message();
        s.readyToPublish = false;
        return err;
      }
    }

    RefreshRuntimeStats();
    // Stored only after the allocation or update succeeded. Later prepares compare against it, and
    // refreshes take their session, context and bootstrap from it.
    lastPrepareReq_ = request;

    if (senderPath) {
      // Streaming and sound alone both count as success. The first prepare usually finds 0 units
      // sent and returns the awaiting error with the allocation intact; a repeated one finds the
      // same sender further on.
      if (ApplySenderStatus(s.videoProducerId, session, /*forRefresh=*/false) != SenderProgress::kWaiting) return {};
      return ErrNativePublisherAwaitingEncodedSamples();
    }
    return PrepareEngineLocked(request);
  }

  // A new allocation: the sender first on its path, then the producers.
  base::Error AllocateLocked(const NativePublisherPrepareRequest& request,
                             std::optional<DesktopSenderBootstrap>& bootstrap, bool senderPath,
                             const std::string& handle) {
    // Any failure below leaves transportAllocated false and stops a sender this call started, so
    // the next prepare begins from nothing.
    const Session& session = request.session;
    NativePublisherState& s = state_;
    // What an earlier allocation started goes first, so a new session, source
    // or audio choice never leaves the old producers, sender or tracks running.
    ReleaseStartedLocked();

    if (senderPath) {
      log_.Logf("DESKTOP-SENDER-MARKER sender-selected-path session={} handle={} transport={} "
                "mode=new-livekit-room-primary audioDisabled={}",
                session.id, handle, bootstrap->transport, OneOrZero(!session.includeAudio));
      log_.Logf("DESKTOP-SENDER-MARKER sender-created session={} handle={} transport={}", session.id, handle,
                bootstrap->transport);
      // The session's audio choice overrides the flag in the bootstrap, so sender and producers
      // agree on whether there is sound.
      bootstrap->includeAudio = session.includeAudio;
      Publish();
      auto [startCtx, cancelStart] = base::WithCancel(base::Context::Background());
      {
        // Testing the flag and storing the cancel function happen under one lock. An Interrupt
        // therefore either came earlier and is seen here, or comes later and finds the function to
        // call; split in two, it could slip between them.
        std::lock_guard lock(interruptMu_);
        if (interrupted_) return Fail("desktop-sender-start-failed", StoppedError());
        cancelSenderStart_ = cancelStart;
      }
      base::Error started = senders_.StartForHandle(startCtx, handle, *bootstrap);
      {
        std::lock_guard lock(interruptMu_);
        // Cleared after success and failure alike, so a later Interrupt does not cancel a start
        // that is already over.
        cancelSenderStart_ = nullptr;
      }
      if (started) return Fail("desktop-sender-start-failed", started);
      // Recorded before the producers are allocated, because from here on a failure has to stop
      // this sender.
      startedHandle_ = handle;
      log_.Logf("DESKTOP-SENDER-MARKER sender-bound-to-handle handle={} session={}", handle, session.id);
      log_.Logf("DESKTOP-SENDER-MARKER sender-started session={} handle={} transport={} activeProfile={}", session.id,
                handle, bootstrap->transport, bootstrap->video.activeProfile);
      log_.Logf("DESKTOP-SENDER-MARKER transport-kind handle={} transport={} semantics=livekit-room-sdk", handle,
                bootstrap->transport);
      auto [stats, registered] = senders_.StatsForHandle(handle);
      if (registered) {
        log_.Logf("DESKTOP-SENDER-MARKER transport-connected handle={} transport={} state={}", handle,
                  bootstrap->transport, stats.state);
      }
    }

    log_.Logf("WINDOWS-ENCODE-PATH-MARKER-2.1 allocating producer backend sourceKind={} target={}x{}@{}fps "
              "bitrate={}kbps",
              session.sourceKind, session.targetWidth, session.targetHeight, session.targetFrameRate,
              session.targetBitrateKbps);
    NativeProducerRequest producerRequest{session, request.source};
    Publish();
    auto allocation = producerFactory_(producerRequest);
    if (!allocation.ok()) {
      // The sender is already running and would otherwise wait in the room for video that no
      // producer will deliver.
      StopStartedSenderLocked();
      s.transportAllocated = false;
      s.readyToPublish = false;
      return Fail("waiting-producer-bootstrap", allocation.error());
    }
    auto booted = producerRuntime_->Bootstrap(producerRequest, *allocation);
    if (booted.ok()) {
      const auto& a = *booted;
      log_.Logf("WINDOWS-ENCODE-PATH-MARKER-2.2 bootstrap returned err=<nil> videoBackend={} videoState={} "
                "audioBackend={} audioState={}",
                a.video.backend, a.video.state, a.audio ? a.audio->backend : "", a.audio ? a.audio->state : "");
    } else {
      log_.Logf("WINDOWS-ENCODE-PATH-MARKER-2.2 bootstrap returned err={} videoBackend= videoState= audioBackend= "
                "audioState=",
                ErrText(booted.error()));
      // Same clean-up as for a failed factory call: the sender goes before the failure is
      // reported.
      StopStartedSenderLocked();
      s.transportAllocated = false;
      s.readyToPublish = false;
      return Fail("waiting-producer-runtime", booted.error());
    }
    const auto& a = *booted;
    // The video producer's id takes over as the handle. ApplySenderStatus looks the sender up by
    // videoProducerId, so on the sender path this id must equal the handle the sender was started
    // under, or the lookup misses it.
    startedHandle_ = a.video.id;
    s.state = "transport-allocated";
    s.transportState = "native-producers-allocated";
    s.transportAllocated = true;
    s.videoProducerId = a.video.id;
    s.videoProducerBackend = a.video.backend;
    s.videoProducerState = a.video.state;
    if (a.audio) {
      s.audioProducerId = a.audio->id;
      s.audioProducerBackend = a.audio->backend;
      s.audioProducerState = a.audio->state;
    } else {
      s.audioProducerId.clear();
      s.audioProducerBackend.clear();
      // Sessions without sound get a word of their own here, and blank statistics do not erase it.
      s.audioProducerState = "disabled";
    }
    log_.Logf("stage 3: capture session started session={} videoProducerBackend={} videoProducerState={} "
              "audioEnabled={}",
              session.id, s.videoProducerBackend, s.videoProducerState, a.audio.has_value());
    if (senderPath && a.audio) {
      log_.Logf("DESKTOP-SENDER-MARKER audio-runtime-enabled session={} handle={} videoProducerBackend={} "
                "audioProducerBackend={} audioEnabled=1",
                session.id, handle, s.videoProducerBackend, s.audioProducerBackend);
    }
    Publish();
    return {};
  }

  // Stops the producers, sender and engine tracks an earlier prepare started.
  void ReleaseStartedLocked() {
    // An empty handle means nothing is running. Otherwise the handle is put into a copy of the
    // state, since BindSessionLocked has already emptied videoProducerId by the time an allocation
    // gets here. Unlike Reset, this leaves interrupted_ untouched.
    if (startedHandle_.empty()) return;
    NativePublisherState owned = state_;
    owned.videoProducerId = startedHandle_;
    producerRuntime_->Shutdown(owned);
    engine_->Reset();
    startedHandle_.clear();
  }

  // A sender started for an allocation that then failed goes with it.
  void StopStartedSenderLocked() {
    // On the engine path the handle is empty at this point, since the release at the start of the
    // allocation cleared it and no sender was started, so nothing happens.
    if (startedHandle_.empty()) return;
    (void)senders_.StopForHandle(startedHandle_);
    startedHandle_.clear();
  }

  base::Error PrepareEngineLocked(const NativePublisherPrepareRequest& request) {
    NativePublisherState& s = state_;
    ApplyInspection(request.session);
    s.lastError = pendingInspectionError_;
    // One ready feed is enough to join the room: sound can go ahead while the video is still
    // waiting for its first encoded sample, and the other way round.
    if (s.videoEncodedReady || s.audioEncodedReady) {
      // A reset of the engine on the way here (a new allocation) may have
      // ended the engine's own interruption.
      if (Interrupted()) return StoppedError();
      // Shows the inspected formats and errors to State() before the connection attempt, which may
      // take a while.
      Publish();
      auto connected = engine_->EnsureConnected(request.context);
      SetStage(connected.state.state);
      s.readyToPublish = false;
      s.lastError = connected.state.lastError;
      if (connected.error) return connected.error;
      Publish();
      auto synced = engine_->Sync(request, s);
      ApplyEngineSync(synced, /*stageWords=*/true);
      // A waiting error from the engine says little by itself, so it is replaced by the backend's
      // error when there is one. Without an error the engine's own note is kept.
      s.lastError = synced.error ? ResolveRuntimeError(synced.error, s) : synced.state.lastError;
      return synced.error;
    }
    SetStage("waiting-video-publish");
    s.readyToPublish = false;
    // The backend's error outranks the inspection's, being closer to the reason why no encoded
    // sample arrives.
    if (!s.backendLastError.empty()) s.lastError = s.backendLastError;
    log_.Logf("helper startup blocked before engine sync state={} transport={} videoReady={} audioReady={} "
              "videoFormat={} audioFormat={}",
              s.state, s.transportState, s.videoEncodedReady, s.audioEncodedReady, s.videoFeedFormat,
              s.audioFeedFormat);
    return ErrNativePublisherAwaitingEncodedSamples();
  }

  // Reads the statistics anew and repeats the last steps of a prepare without allocating anything.
  // Before the first successful prepare there is no request, so the bootstrap and session are
  // empty and little more than the statistics changes.
  void RefreshLocked() {
    NativePublisherState& s = state_;
    RefreshRuntimeStats();
    std::string bootstrapText =
        lastPrepareReq_ ? base::TrimSpace(lastPrepareReq_->context.desktopSenderBootstrapJson) : std::string();
    std::optional<DesktopSenderBootstrap> bootstrap;
    if (!bootstrapText.empty()) {
      auto parsed = desktopsender::ParseDesktopSenderBootstrapJSON(bootstrapText, log_);
      if (!parsed.ok()) {
        SetStage("desktop-sender-bootstrap-invalid");
        s.readyToPublish = false;
        s.lastError = parsed.error().message();
        return;
      }
      bootstrap = *parsed;
    }
    const std::string lastSession = lastPrepareReq_ ? lastPrepareReq_->session.id : std::string();

    // A bootstrap exists here only if it was parsed from lastPrepareReq_, which is why that
    // request can be dereferenced below without another check.
    if (bootstrap && bootstrap->includeVideo) {
      std::string handle = s.videoProducerId;
      // After a BindSession the producer id is blank; the handle is then derived again from the
      // last prepared session.
      if (base::TrimSpace(handle).empty() && !lastSession.empty()) handle = RuntimeHandleFor(lastSession);
      (void)ApplySenderStatus(handle, lastPrepareReq_->session, /*forRefresh=*/true);
      int64_t sent = s.publishedVideoSamples;
      log_.Logf("DESKTOP-SENDER-MARKER refresh-state session={} handle={} senderOk={} videoSent={} state={} ready={}",
                s.sessionId, handle, OneOrZero(s.state != "desktop-sender-not-registered"), sent, s.state,
                s.readyToPublish);
      return;
    }

    if (!lastSession.empty()) {
      ApplyInspection(lastPrepareReq_->session);
      if (s.lastError.empty()) s.lastError = pendingInspectionError_;
    }
    // Replaces an empty text or the generic waiting message but no more specific error. The
    // comparison is by text because the state holds the message, not the error. The result reads
    // like "device lost; last video format=video/h264".
    if (!s.backendLastError.empty() &&
        (s.lastError.empty() || s.lastError == ErrNativePublisherAwaitingEncodedSamples().message())) {
      s.lastError = s.backendLastError;
      if (!s.lastVideoFormat.empty()) s.lastError += "; last video format=" + s.lastVideoFormat;
    }
    // A refresh also connects and syncs, so publishing moves on without another prepare. After an
    // Interrupt it leaves the engine alone until Reset, so it does not rejoin a room that is being
    // left.
    if (s.transportAllocated && !lastSession.empty() && (s.videoEncodedReady || s.audioEncodedReady) &&
        !Interrupted()) {
      Publish();
      auto connected = engine_->EnsureConnected(lastPrepareReq_->context);
      // An attempt without signalling leaves the stage words of the earlier state; its error, if
      // there is one, is still reported below.
      if (connected.state.signalingConnected) SetStage(connected.state.state);
      if (connected.error) {
        s.lastError = ResolveRuntimeError(connected.error, s);
        s.readyToPublish = false;
        return;
      }
      Publish();
      auto synced = engine_->Sync(*lastPrepareReq_, s);
      ApplyEngineSync(synced, synced.state.signalingConnected);
      // Without an error the engine's own note stays (a track the room refused).
      s.lastError = synced.error ? ResolveRuntimeError(synced.error, s) : synced.state.lastError;
    }
  }

  CaptureRuntime& runtime_;
  const capturelog::Writer& log_;
  // Belongs to the runtime's tables, not to this object, so the runtime has to outlive the
  // transport.
  desktopsender::DesktopSenderRegistry& senders_;
  const std::string platformAdapter_;
  NativeProducerFactory producerFactory_;
  std::shared_ptr<producers::DisplayProbe> displays_;
  std::shared_ptr<const NativeEncoder> encoder_;
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge_;
  std::unique_ptr<producers::WindowsProducerRuntime> producerRuntime_;
  std::shared_ptr<NativePublisherEngine> engine_;

  // Held by every operation for its whole run; never by State().
  std::mutex opMu_;
  // The working state, touched under opMu_. Other threads see a change only after Publish has
  // copied it.
  NativePublisherState state_;
  std::optional<NativePublisherPrepareRequest> lastPrepareReq_;
  // The handle whose sender or producers this transport started and has not stopped yet.
  std::string startedHandle_;
  std::string pendingInspectionError_;
  // A degraded reading of the sender cleared transportAllocated.
  bool senderDegraded_ = false;

  // Guards the copy below and nothing else, and is held just for copying, which keeps State()
  // quick.
  std::mutex publishedMu_;
  NativePublisherState published_;

  // Separate from opMu_ because an interruption has to get in while a prepare holds that one.
  std::mutex interruptMu_;
  bool interrupted_ = false;                 // since the last Reset
  std::function<void()> cancelSenderStart_;  // of the sender start under way
};

}  // namespace

// Fixed values, the same for any machine or session; ready does not come from a probe of the
// system.
NativePublisherCapabilities DirectTransportCapabilities() {
  NativePublisherCapabilities c;
  c.adapter = kDirectTransportAdapter;
  c.ready = true;
  c.acceptsLiveKitTokens = true;
  c.requiresNativeFrameFeed = true;
  c.requiresAudioBridge = true;
  c.notes = {"Desktop-native screen sharing now prefers native capture and publish transport over browser getDisplayMedia.",
             "Publisher reuses current LiveKit room credentials and join semantics where possible.",
             "Platform-native frame producers feed a shared publisher path through the native media bridge."};
  c.todo = {"Validate long-running native publisher reliability across macOS and Windows builds.",
            "Refine stop/restart lifecycle so native screen share teardown is indistinguishable from browser flow.",
            "Reduce startup cost and smooth quality adaptation for long-running screen share sessions."};
  return c;
}

// Gives the text to show for an error. An awaiting error with backendLastError "no frames" and
// format "video/h264" becomes "no frames; last video format=video/h264"; any other error, or a
// blank backend error, keeps its own message, and success gives an empty text.
std::string ResolveRuntimeError(const base::Error& err, const NativePublisherState& state) {
  if (err.ok()) return "";
  if (err.Is(ErrNativePublisherAwaitingEncodedSamples()) && !state.backendLastError.empty()) {
    return state.backendLastError + "; last video format=" + state.lastVideoFormat;
  }
  return err.message();
}

std::unique_ptr<NativePublisherTransport> NewDirectNativePublisherTransport(CaptureRuntime& runtime,
                                                                            const Capabilities& capabilities,
                                                                            DirectTransportOptions options) {
  // The options are moved in, so factories and probes supplied by the caller now belong to the
  // transport.
  return std::make_unique<DirectNativePublisherTransport>(runtime, capabilities, std::move(options));
}

}  // namespace velmora::capture::directtransport
