/*
 * Carries media from native callbacks along two routes: directly to a registered sender on the
 * calling thread, or through queues to the active bridge on worker threads. PushVideo normalises,
 * repairs and sends H.264 units synchronously, while RecordVideo only copies and queues its
 * frames. RecordAudio tries the sender first and queues a chunk only when no sender is there to
 * encode it and sender audio is not enabled. Both workers share one mutex, one condition variable
 * and a busy count, on which shutdown and draining also depend.
 */
#include "internal/capture/pipeline/ingest/native_ingest.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/h264/bitstream.h"

namespace velmora::capture::ingest {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Maps a null C string to an empty one, since building a std::string from null is undefined.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// The cast truncates, so 49.9 ms counts as 49 and stays below the 50 ms logging threshold used by
// the workers.
int64_t ElapsedMs(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

}  // namespace

NativeMediaIngest::NativeMediaIngest(Deps deps)
    : log_(deps.log),
      senders_(deps.senders),
      audio_(deps.audio),
      parameterSets_(deps.parameterSets),
      encoders_(deps.encoders),
      activeBridge_(deps.activeBridge) {}

NativeMediaIngest::NativeMediaIngest(CaptureRuntime& runtime)
    : NativeMediaIngest(Deps{capturelog::LogOf(runtime), runtime.Table<desktopsender::DesktopSenderRegistry>(),
                             runtime.Table<desktopsender::AudioDispatchState>(),
                             runtime.Table<h264::H264ParameterSetCache>(), opus::WindowsAudioEncoders(runtime),
                             runtime.Table<nativebackend::ActiveMediaBridge>()}) {}

// The flag is set under the queue mutex so that a worker cannot test it, miss the notification and
// then sleep. Workers exit only once their own queue is empty, so jobs already queued are still
// processed before the joins return.
NativeMediaIngest::~NativeMediaIngest() {
  {
    std::lock_guard lock(qmu_);
    stopping_ = true;
    qcond_.notify_all();
  }
  // Joined after the mutex is released, because a worker needs it to see the flag. A thread that
  // was never started is not joinable and is skipped.
  if (videoWorker_.joinable()) videoWorker_.join();
  if (audioWorker_.joinable()) audioWorker_.join();
}

// Returns 1 when the sender accepted the unit, 0 when the handle has no registered sender, and -1
// for unusable input or a refused push.
int32_t NativeMediaIngest::PushVideo(const char* handleText, int64_t timestampNs, int64_t durationNs, int32_t width,
                                     int32_t height, const char* profileText, const uint8_t* payload,
                                     int32_t payloadLen) {
  std::string handle = base::TrimSpace(Text(handleText));
  std::string profile = base::TrimSpace(Text(profileText));
  if (handle.empty()) {
    log_.Logf("DESKTOP-SENDER-MARKER real-video-push-failed handle={} reason=empty-handle", handle);
    return -1;
  }
  if (payload == nullptr || payloadLen <= 0) {
    log_.Logf("DESKTOP-SENDER-MARKER real-video-push-failed handle={} reason=empty-payload profile={} timestampNs={} "
              "durationNs={}",
              handle, profile, timestampNs, durationNs);
    return -1;
  }
  h264::ByteView lent(payload, size_t(payloadLen));
  // Normalising comes first because Repair reads its input as Annex-B. The result must stay in
  // scope until the payload is taken, as the repaired bytes may still point into it.
  h264::NormalizedH264 normalized = h264::NormalizeH264Bitstream(lent, kEngineVideoForm);
  if (normalized.bytes.view().empty()) {
    log_.Logf("DESKTOP-SENDER-MARKER real-video-push-failed handle={} reason=normalize-empty profile={} bytes={} "
              "timestampNs={} durationNs={}",
              handle, profile, payloadLen, timestampNs, durationNs);
    return -1;
  }
  // Runs for every unit and not just key frames, since a unit carrying both parameter sets
  // refreshes the cache for later repairs.
  h264::RepairedH264 repaired = parameterSets_.Repair(handle, normalized.bytes.view());
  if (repaired.recoveredParameterSets) {
    log_.Logf("DESKTOP-SENDER-MARKER real-video-push-recovered-parameter-sets handle={} profile={} idr={} sps={} "
              "pps={} bytes={}",
              handle, profile, repaired.summary.hasIDR, repaired.summary.hasSPS, repaired.summary.hasPPS,
              repaired.bytes.view().size());
  }
  // The caller's profile wins, then the sender's active one, then "medium". A profile of only
  // spaces was trimmed to empty above and takes the same fallback.
  if (profile.empty()) profile = base::TrimSpace(senders_.ActiveProfileForHandle(handle));
  if (profile.empty()) profile = "medium";

  EncodedVideoUnit unit;
  unit.timestampNs = timestampNs;
  unit.durationNs = durationNs;
  unit.width = width;
  unit.height = height;
  // The caller passes no key-frame flag, so it is read from the bitstream.
  unit.keyframe = repaired.summary.hasIDR;
  unit.codec = "h264";
  unit.profile = profile;
  // The engine's bytes are lent for this call: the unit gets a buffer of its own.
  unit.payload = repaired.bytes.owned() ? std::move(repaired.bytes).TakeBuffer()
                                        : std::vector<uint8_t>(repaired.bytes.view().begin(), repaired.bytes.view().end());
  // Read before the unit is moved away, because the failure logs below still need the size.
  size_t bytes = unit.payload.size();
  auto push = senders_.PushVideoForHandle(handle, std::move(unit));
  if (!push.registered) {
    log_.Logf("DESKTOP-SENDER-MARKER real-video-push-failed handle={} reason=no-sender-registered profile={} bytes={}",
              handle, profile, bytes);
    return 0;
  }
  if (push.accepted) return 1;
  log_.Logf("DESKTOP-SENDER-MARKER real-video-push-failed handle={} reason={} profile={} bytes={} timestampNs={} "
            "durationNs={}",
            handle, push.error.message(), profile, bytes, timestampNs, durationNs);
  return -1;
}

// Starts both threads on the first recorded frame or chunk. Concurrent first callers wait in
// call_once until both exist, and an ingest that only gets PushVideo calls starts neither.
void NativeMediaIngest::EnsureSubmitWorkers() {
  std::call_once(submitOnce_, [this] {
    videoWorker_ = std::thread([this] { VideoSubmitWorker(); });
    audioWorker_ = std::thread([this] { AudioSubmitWorker(); });
  });
}

// Queues a frame for the bridge without waiting for delivery. A null handle is ignored, but a null
// or empty payload is still queued, with an empty buffer.
void NativeMediaIngest::RecordVideo(const char* handle, int64_t timestampNs, int32_t width, int32_t height,
                                    int32_t stride, const char* format, const uint8_t* payload, int32_t payloadLen) {
  if (handle == nullptr) return;
  EnsureSubmitWorkers();
  PendingVideoSubmit job{handle, timestampNs, width, height, stride, Text(format), {}};
  // Copied before the lock is taken, so a large frame does not hold up the workers or other
  // producers.
  if (payload != nullptr && payloadLen > 0) job.payload.assign(payload, payload + payloadLen);
  std::lock_guard lock(qmu_);
  // The job has been moved from by now, so the log reads the new frame back from the queue. The
  // logged depth leaves that frame out: a queue holding one frame after the push logs 0.
  if (videoQ_.Push(std::move(job)).evicted) {
    const PendingVideoSubmit& pushed = videoQ_.back();
    log_.Logf("WINDOWS-MF-H264-PROD-MARKER-5 queue-replaced-latest handle={} bytes={} queueDepth={}", pushed.handleId,
              pushed.payload.size(), videoQ_.size() - 1);
  }
  // The two workers and DrainForTesting wait on the same condition variable, so waking just one
  // waiter could pick one that has nothing to do.
  qcond_.notify_all();
}

// Holds the mutex except while delivering a job, so a slow bridge does not block the capture
// callbacks.
void NativeMediaIngest::VideoSubmitWorker() {
  std::unique_lock lock(qmu_);
  for (;;) {
    qcond_.wait(lock, [&] { return stopping_ || !videoQ_.empty(); });
    // The wait ends with an empty queue only when stopping, so a stop request with jobs left keeps
    // the loop going.
    if (videoQ_.empty()) return;
    PendingVideoSubmit job = std::move(*videoQ_.Pop());
    // Raised under the same lock as the pop. Otherwise a drain could see empty queues and a zero
    // count while this job is still in flight.
    busy_++;
    lock.unlock();
    // Fetched for each job, so a changed bridge applies from the next one. With no bridge the job
    // is dropped.
    if (auto bridge = activeBridge_.Get()) {
      auto began = SteadyClock::now();
      size_t bytes = job.payload.size();
      bridge->PushFrame(job.handleId, kKindVideo, job.timestampNs, job.width, job.height, job.stride, 0, 0, job.format,
                        std::make_shared<const std::vector<uint8_t>>(std::move(job.payload)));
      int64_t ms = ElapsedMs(began);
      if (ms >= 50)
        log_.Logf("DOWNSTREAM-VIDEO-MARKER send-end handle={} elapsedMs={} bytes={}", job.handleId, ms, bytes);
    }
    lock.lock();
    busy_--;
    qcond_.notify_all();
  }
}

// Discards audio still queued in the bridge for this handle, for use once the sender route is
// responsible for its sound. Without a bridge nothing is cleared or logged.
void NativeMediaIngest::ClearBridgeAudioLogged(const std::string& handle) {
  auto bridge = activeBridge_.Get();
  int cleared = bridge ? bridge->ClearQueue(handle, kKindAudio) : 0;
  if (cleared > 0)
    log_.Logf("DESKTOP-SENDER-MARKER legacy-audio-disabled handle={} clearedQueuedSamples={}", handle, cleared);
}

// A chunk ends in one of three ways: handled by the sender, skipped because sender audio is
// enabled, or queued for the bridge.
void NativeMediaIngest::RecordAudio(const char* handleText, int64_t timestampNs, int32_t sampleRate, int32_t channels,
                                    const char* formatText, const uint8_t* payload, int32_t payloadLen) {
  if (handleText == nullptr) return;
  EnsureSubmitWorkers();
  std::string handle = handleText;
  std::string format = Text(formatText);
  std::span<const uint8_t> chunk;
  // Still borrows the caller's memory; the bytes are copied only if the chunk is queued at the
  // end.
  if (payload != nullptr && payloadLen > 0) chunk = {payload, size_t(payloadLen)};

  bool senderAudioActive = senders_.AudioEnabledForHandle(handle);
  if (audio_.MarkFirstChunk(handle)) {
    log_.Logf("DESKTOP-SENDER-MARKER audio-capture-started handle={} sampleRate={} channels={} format={}", handle,
              sampleRate, channels, format);
    log_.Logf("DESKTOP-SENDER-MARKER audio-format-config handle={} captureFormat={} sampleRate={} channels={}", handle,
              format, sampleRate, channels);
    log_.Logf("DESKTOP-SENDER-MARKER audio-source handle={} source=system backend=wasapi-loopback", handle);
    if (senderAudioActive) {
      log_.Logf("DESKTOP-SENDER-MARKER audio-path-primary handle={} path=desktop-sender-livekit-room "
                "legacyAudioAllowed=0",
                handle);
    }
  }

  // Each chunk enters the handle's Opus encoder once: here when a sender
  // takes the packets, else in the audio submit worker.
  bool encoded = false;
  if (senders_.Has(handle)) {
    // Set before encoding and kept on failure: it means the encoder was given the chunk, not that
    // packets came out.
    encoded = true;
    auto encodedChunk = encoders_.Encode(handle, format, sampleRate, channels, chunk);
    if (encodedChunk.ok()) {
      // A slot left empty by a failed packet keeps the later packets' times.
      std::vector<opus::Packet>& packets = encodedChunk->packets;
      // Only filled slots count as made. With five slots and one failed, four packets must be
      // taken for the push to be logged as ok.
      size_t made = packets.size() - encodedChunk->failed;
      size_t taken = 0;
      bool reached = false;
      for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].empty()) continue;
        // The time comes from the slot index, so slot 2 starts two packet durations after the
        // chunk even if slot 1 is empty.
        auto ts = audio_.Normalize(handle, timestampNs + int64_t(i) * kAudioPacketNs, kAudioPacketNs);
        // Drawn after the empty check, so a failed packet leaves a gap in time but none in the
        // sequence numbers.
        uint64_t seq = audio_.NextSeq(handle);
        // Exceeding these limits only logs; the packet is still sent. A delta of 45000000 ns is
        // logged as 45.00, while exactly 40 ms logs nothing.
        if (ts.captureDeltaNs > 40000000)
          log_.Logf("DESKTOP-SENDER-MARKER audio-ts-delta handle={} deltaMs={:.2f}", handle, static_cast<double>(ts.captureDeltaNs) / 1e6);
        if (ts.jitterNs > 20000000 || ts.jitterNs < -20000000)
          log_.Logf("DESKTOP-SENDER-MARKER audio-pacing-jitter handle={} jitterMs={:.2f}", handle, static_cast<double>(ts.jitterNs) / 1e6);
        EncodedAudioUnit unit;
        unit.seq = seq;
        unit.timestampNs = ts.dispatchNs;
        unit.durationNs = kAudioPacketNs;
        // Rate and channel count are fixed here whatever the capture reports, whereas the bridge
        // route forwards the job's own values.
        unit.sampleRate = 48000;
        unit.channels = 2;
        unit.codec = "opus";
        unit.payload = std::move(packets[i]);
        // There may be fewer levels than packets; a packet without one keeps the unit's default
        // level and voice values.
        if (i < encodedChunk->levels.size()) {
          unit.levelDbovDown = encodedChunk->levels[i].dBovDown;
          unit.voice = encodedChunk->levels[i].voice;
        }
        auto push = senders_.PushAudioForHandle(handle, std::move(unit));
        if (push.registered) reached = true;
        // The first refusal, or a sender that has gone, ends the chunk, and its remaining packets
        // are not sent.
        if (!push.registered || !push.accepted) break;
        taken++;
      }
      // One packet meeting a registered sender is enough to settle the chunk here, even if it was
      // refused. If no packet got that far, the checks below decide.
      if (reached) {
        ClearBridgeAudioLogged(handle);
        if (taken == made) {
          log_.Logf("DESKTOP-SENDER-MARKER audio-push-ok handle={} packets={} sampleRate={} channels={}", handle, made,
                    sampleRate, channels);
        } else {
          log_.Logf("DESKTOP-SENDER-MARKER audio-push-failed handle={} packets={} sampleRate={} channels={}", handle,
                    made, sampleRate, channels);
        }
        return;
      }
    }
  }
  // Sender audio is enabled but this chunk did not reach a sender. It is skipped, not handed to
  // the bridge, so the handle's sound stays on one route.
  if (senderAudioActive) {
    ClearBridgeAudioLogged(handle);
    log_.Logf("DESKTOP-SENDER-MARKER legacy-audio-skipped handle={} reason=desktop-sender-primary packetReady={}",
              handle, chunk.empty() ? 0 : 1);
    return;
  }
  // Queuing the chunk now would feed it to the handle's encoder a second time in the worker.
  if (encoded) return;

  PendingAudioSubmit job{handle, timestampNs, sampleRate, channels, format, {chunk.begin(), chunk.end()}};
  std::lock_guard lock(qmu_);
  size_t bytes = job.payload.size();
  if (audioQ_.Push(std::move(job)).evicted) {
    log_.Logf("WINDOWS-AUDIO-PROD-MARKER-4 overflow-drop handle={} bytes={} queueDepth={}", handle, bytes,
              audioQ_.size() - 1);
    log_.Logf("AUDIO-QUALITY-MARKER overflow-drop bytes={} dropped={}", bytes, 1);
  }
  qcond_.notify_all();
}

// Follows the same locking pattern as the video worker, but encodes each chunk before delivery.
// The two counters are local to this thread, so they need no lock, and they run across handles.
void NativeMediaIngest::AudioSubmitWorker() {
  int64_t prevTimestamp = 0;
  uint64_t pushed = 0;
  std::unique_lock lock(qmu_);
  for (;;) {
    qcond_.wait(lock, [&] { return stopping_ || !audioQ_.empty(); });
    if (audioQ_.empty()) return;
    PendingAudioSubmit job = std::move(*audioQ_.Pop());
    busy_++;
    lock.unlock();
    if (auto bridge = activeBridge_.Get()) {
      auto encodedChunk = encoders_.Encode(job.handleId, job.format, job.sampleRate, job.channels, job.payload);
      if (encodedChunk.ok()) {
        std::vector<opus::Packet>& packets = encodedChunk->packets;
        // Equal timestamps count as not increasing, so 500 after 500 is logged. The check only
        // reports; the chunk is still delivered.
        if (prevTimestamp > 0 && prevTimestamp >= job.timestampNs) {
          log_.Logf("AUDIO-QUALITY-MARKER timestamp-health monotonic={} timestampNs={} prevTimestampNs={}", 0,
                    job.timestampNs, prevTimestamp);
        }
        prevTimestamp = job.timestampNs;
        for (size_t j = 0; j < packets.size(); ++j) {
          if (packets[j].empty()) continue;  // failed to encode; later packets keep their times
          auto began = SteadyClock::now();
          size_t bytes = packets[j].size();
          const auto level = j < encodedChunk->levels.size() ? std::optional(encodedChunk->levels[j]) : std::nullopt;
          bridge->PushFrame(job.handleId, kKindAudio, job.timestampNs + int64_t(j) * kAudioPacketNs, 0, 0, 0,
                            job.sampleRate, job.channels, "audio/opus",
                            std::make_shared<const std::vector<uint8_t>>(std::move(packets[j])),
                            level ? std::optional(level->dBovDown) : std::nullopt, level && level->voice);
          int64_t ms = ElapsedMs(began);
          if (ms >= 50)
            log_.Logf("DOWNSTREAM-AUDIO-MARKER publish-end handle={} elapsedMs={} bytes={}", job.handleId, ms, bytes);
          pushed++;
          // Logs the first three packets and then every 200th: 1, 2, 3, 200, 400.
          if (pushed <= 3 || pushed % 200 == 0)
            log_.Logf("AUDIO-QUALITY-MARKER publish-health pushed={} dropped={} underruns=0 overruns=0", pushed, 0);
        }
      }
    }
    lock.lock();
    busy_--;
    qcond_.notify_all();
  }
}

// Waits until both queues are empty and no popped job is still being delivered. It returns at once
// if nothing was ever queued.
void NativeMediaIngest::DrainForTesting() {
  std::unique_lock lock(qmu_);
  qcond_.wait(lock, [&] { return videoQ_.empty() && audioQ_.empty() && busy_ == 0; });
}

// The context must be a pointer to a live NativeMediaIngest, as the cast cannot check it. The same
// holds for the two callbacks below.
int32_t NativeMediaIngest::PushVideoCallback(void* context, const char* handle, int64_t timestampNs,
                                             int64_t durationNs, int32_t width, int32_t height, const char* profile,
                                             const uint8_t* payload, int32_t payloadLen) {
  return static_cast<NativeMediaIngest*>(context)->PushVideo(handle, timestampNs, durationNs, width, height, profile,
                                                             payload, payloadLen);
}

void NativeMediaIngest::RecordVideoCallback(void* context, const char* handle, int64_t timestampNs, int32_t width,
                                            int32_t height, int32_t stride, const char* format,
                                            const uint8_t* payload, int32_t payloadLen) {
  static_cast<NativeMediaIngest*>(context)->RecordVideo(handle, timestampNs, width, height, stride, format, payload,
                                                        payloadLen);
}

void NativeMediaIngest::RecordAudioCallback(void* context, const char* handle, int64_t timestampNs,
                                            int32_t sampleRate, int32_t channels, const char* format,
                                            const uint8_t* payload, int32_t payloadLen) {
  static_cast<NativeMediaIngest*>(context)->RecordAudio(handle, timestampNs, sampleRate, channels, format, payload,
                                                        payloadLen);
}

}  // namespace velmora::capture::ingest
