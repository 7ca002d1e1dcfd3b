// The capture-and-encode thread (grab, fit, convert, encode at the target
// rate) and the push thread that hands the encoded units to the host.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/capture/media/frame_convert.h"
#include "internal/capture/engine/media_type.h"
#include "internal/capture/engine/session.h"
#include "internal/h264/annexb.h"

namespace velmora::capture::engine {

using media::ConvertBgraToNv12;
using media::ConvertBgraToYuy2;
using media::FrameFitter;
using media::FrameView;

namespace {

using SteadyClock = std::chrono::steady_clock;

// A grab that waited for a change in vain ends this long before the next tick.
constexpr auto kChangeWaitMargin = std::chrono::milliseconds(1);

// True for counts up to `first` and then for multiples of `every`: with 3 and 60, the counts 1, 2,
// 3, 60, 120 pass. An `every` of 0 ends the repeats and keeps the modulo from dividing by zero.
bool FirstOrEvery(uint64_t n, uint64_t first, uint64_t every) { return n <= first || (every > 0 && n % every == 0); }

// Forces key frames from frame 2 up to keyframeForceUntilFrame, frame by frame, so a viewer
// joining during startup soon gets a whole picture. With a configured GOP the limit is 3 and
// frames 2 and 3 are forced; without one at 30 fps it is 60, and frames 2 to 60 are. Frame 1 is
// never asked for here. Uses the schedule fields that Step5Loop fills in before its first tick.
void MaybeRequestKeyframe(State* s, int32_t index) {
  if (index > s->keyframeForceUntilFrame || !s->transform) return;
  if (index <= 1 || index < s->nextForcedKeyframeFrame) return;
  EngineLog* log = LogOf(s);
  const char* reason = s->keyframeGopConfigured ? "startup-gop" : "startup-fallback";
  if (!s->transform->HasCodecSettings()) {
    if (log) {
      log->Logf(
          "WINDOWS-MF-H264-PROD-MARKER-3 keyframe-request handle=%s frameIndex=%d status=codecapi-unavailable "
          "reason=%s hr=%s",
          s->handle.c_str(), index, reason, HrText(kENotImpl).c_str());
    }
    // The schedule is not moved on here, so the next frame inside the window tries again and logs
    // again.
    return;
  }
  Hr hr = s->transform->ForceKeyFrame();
  if (log) {
    log->Logf("WINDOWS-MF-H264-PROD-MARKER-3 keyframe-request handle=%s frameIndex=%d reason=%s forceUntilFrame=%d hr=%s",
              s->handle.c_str(), index, reason, s->keyframeForceUntilFrame, HrText(hr.code).c_str());
  }
  // Inside the window the very next frame is due too; on its last frame the due frame jumps ahead
  // by a whole interval.
  if (index < s->keyframeForceUntilFrame) {
    s->nextForcedKeyframeFrame = index + 1;
  } else {
    s->nextForcedKeyframeFrame = index + (s->keyframeIntervalFrames < 1 ? 30 : s->keyframeIntervalFrames);
  }
}

// A viewer asked for a key frame (its picture was lost): the next frame is one.
void ServeKeyframeRequest(State* s, int32_t index) {
  // The transform is tested first so that a request is not used up while nothing can serve it. The
  // exchange folds several requests made between two frames into one forced key frame, and a
  // request arriving after it waits for the next frame.
  if (!s->transform || !s->keyframeRequested.exchange(false)) return;
  Hr hr = s->transform->ForceKeyFrame();
  if (EngineLog* log = LogOf(s)) {
    log->Logf("WINDOWS-MF-H264-PROD-MARKER-3 keyframe-request handle=%s frameIndex=%d reason=viewer-request hr=%s",
              s->handle.c_str(), index, HrText(hr.code).c_str());
  }
}

// Scans the unit's NAL types for the log alone; nothing is decided from the result. The log must
// not be null, which the caller checks. The count shown is the units handed over so far plus one,
// not the units encoded.
void LogKeyframeInfo(State* s, EngineLog* log, int32_t frameIndex, const uint8_t* d, size_t n) {
  namespace annexb = velmora::h264;
  const annexb::ByteView payload(d, n);
  const bool startCode = annexb::FindStartCode(payload).has_value();
  const annexb::NalTypeSet types = annexb::AnnexBNalTypes(payload);
  const bool idr = types.Has(annexb::kNalIdr), sps = types.Has(annexb::kNalSps), pps = types.Has(annexb::kNalPps),
             aud = types.Has(annexb::kNalAud);
  log->Logf(
      "WINDOWS-MF-H264-POC-MARKER-5 keyframe-info handle=%s frameIndex=%d count=%llu hasStartCode=%d idr=%d sps=%d "
      "pps=%d aud=%d bytes=%lu",
      s->handle.c_str(), frameIndex, static_cast<unsigned long long>(s->encodedSamplesCount.load() + 1), startCode,
      idr, sps, pps, aud, static_cast<unsigned long>(n));
}

// Takes at most one encoded unit from the transform and queues it for the push thread. The unit is
// labelled with the frame index, sample times and grab time of the input passed just before. The
// transform must exist.
void TryProcessOutputStep5(State* s, int width, int height, int32_t frameIndex, int64_t sampleTime,
                           int64_t duration, int64_t grabNs) {
  EngineLog* log = LogOf(s);
  EncoderTransform& t = *s->transform;
  OutputStreamInfo info;
  Hr hr = t.GetOutputStreamInfo(&info);
  if (!hr.ok()) {
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-5 process-output-result handle=%s frameIndex=%d hr=%s "
                "reason=output-stream-info-failed",
                s->handle.c_str(), frameIndex, HrText(hr.code).c_str());
    }
    return;
  }
  EncodedOutput out;
  hr = t.ProcessOutput(&out);
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-5 process-output-result handle=%s frameIndex=%d hr=%s sampleTime=%lld "
        "sampleDuration=%lld outputStatus=0x%08lx streamStatus=0x%08lx",
        s->handle.c_str(), frameIndex, HrText(hr.code).c_str(), static_cast<long long>(sampleTime),
        static_cast<long long>(duration), static_cast<unsigned long>(out.status), 0ul);
  }
  // An encoder may need more input before it gives a unit, so a failed or empty result just ends
  // this attempt; it is not counted as a loop failure.
  if (!hr.ok() || out.data == nullptr || out.size == 0) return;
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-5 encoded-sample-produced handle=%s frameIndex=%d bytes=%lu count=%llu",
              s->handle.c_str(), frameIndex, static_cast<unsigned long>(out.size),
              static_cast<unsigned long long>(s->encodedSamplesCount.load() + 1));
  }
  // Counts units as they leave the encoder, before the queue can evict them or the push thread can
  // drop them, so it can run ahead of the pushed count.
  s->producedSamplesCount.fetch_add(1);
  // Zero means no unit has come yet, so the time is stored once. The latency is logged only when a
  // start time was recorded and does not lie after now.
  if (s->firstEncodedSampleNs.load() == 0) {
    int64_t now = MonotonicNs(s);
    s->firstEncodedSampleNs.store(now);
    int64_t start = s->startupRequestedNs.load();
    if (log && start > 0 && start <= now) {
      log->Logf("WINDOWS-MF-H264-PROD-MARKER-2 first-sample-latency handle=%s latencyMs=%lld producedCount=%llu",
                s->handle.c_str(), static_cast<long long>((now - start) / 1000000),
                static_cast<unsigned long long>(s->producedSamplesCount.load()));
    }
  }
  if (log) LogKeyframeInfo(s, log, frameIndex, out.data, out.size);
  // The bytes are copied into the queued unit, so the encoder's output buffer is not needed after
  // this call.
  EnqueueEncodedFrame(s, frameIndex, sampleTime, duration, width, height, out.data, out.size, grabNs);
}

}  // namespace

// Copies the unit into a recycled buffer and queues it under pushMutex, then counts, logs and
// wakes the push thread with the lock released. It does not wait for room: a full queue gives up
// an older unit instead, so a slow host does not hold up the capture.
void EnqueueEncodedFrame(State* s, int32_t frameIndex, int64_t sampleTime, int64_t duration, int width, int height,
                         const uint8_t* data, size_t size, int64_t grabNs) {
  EngineLog* log = LogOf(s);
  const int64_t now = MonotonicNs(s);
  bool dropped = false;
  int32_t droppedIndex = 0;
  size_t depthBefore = 0;
  {
    std::lock_guard lock(s->pushMutex);
    // The flag is read from the payload itself, not from what was asked of the encoder. The
    // eviction choice and the age limit in PushLoop both rest on it.
    const bool key = PayloadHasIdr(data, size);
    // Taken before the push, so that the backpressure log shows the depth that led to the
    // eviction, such as 12 for a full queue.
    depthBefore = s->pushQueue.size();
    PendingPushFrame f;
    // A buffer is newly allocated only when the pool is empty; otherwise the assign below reuses
    // the old capacity if it is large enough. The pool is shared with PushLoop, so it is touched
    // only under pushMutex.
    if (!s->pushPayloadPool.empty()) {
      f.payload = std::move(s->pushPayloadPool.back());
      s->pushPayloadPool.pop_back();
    }
    f.payload.assign(data, data + size);
    f.frameIndex = frameIndex;
    // Sample times come in units of 100 ns and the queue holds nanoseconds: a 30 fps duration of
    // 333333 becomes 33333300 ns.
    f.timestampNs = sampleTime * 100;
    f.durationNs = duration * 100;
    f.enqueueMonotonicNs = now;
    f.grabMonotonicNs = grabNs;
    f.width = width;
    f.height = height;
    f.isKeyframe = key;
    auto pushed = s->pushQueue.Push(std::move(f));
    // A key unit is evicted only when the queue holds no delta, so the units behind it are key
    // frames as well and no request is needed. None is needed either when the new unit is itself a
    // key frame.
    if (pushed.evicted) {
      // The units after an evicted delta refer to it: a key frame makes the
      // picture whole again. Asked once until one comes, so that a consumer
      // that stays behind does not turn the stream into key frames.
      if (!pushed.evicted->isKeyframe && !key && !s->keyframeAskedAfterEviction) {
        s->keyframeAskedAfterEviction = true;
        s->keyframeRequested.store(true);
      }
      droppedIndex = pushed.evicted->frameIndex;
      // The evicted unit's buffer goes back to the pool, so a queue that stays full keeps reusing
      // the same memory.
      s->pushPayloadPool.push_back(std::move(pushed.evicted->payload));
      dropped = true;
    }
    // A queued key frame ends the wait for one, so a later eviction of a delta may ask again.
    if (key) s->keyframeAskedAfterEviction = false;
  }
  if (dropped) {
    // The dropped count also takes in units that expire or fail in PushLoop, while the
    // backpressure count grows here for evictions alone.
    uint64_t total = s->droppedFramesCount.fetch_add(1) + 1;
    uint64_t drops = s->backpressureCount.fetch_add(1) + 1;
    if (log && FirstOrEvery(drops, 3, 60)) {
      log->Logf(
          "WINDOWS-MF-H264-PROD-MARKER-1 publish-backpressure handle=%s frameIndex=%d droppedFrameIndex=%d "
          "dropped=%llu bytes=%lu queueDepth=%lu threadId=%lu",
          s->handle.c_str(), frameIndex, droppedIndex, static_cast<unsigned long long>(total),
          static_cast<unsigned long>(size), static_cast<unsigned long>(depthBefore), ThreadIdValue());
    }
  }
  // Notified after the lock is released, so the push thread does not wake only to block on the
  // mutex.
  s->pushCv.notify_one();
}

// Body of the capture thread. Each tick waits for its time and for a change of the source, takes a
// frame index, serves key-frame requests, then grabs, fits, converts and encodes one frame and
// queues what the encoder returns. It ends when the session closes, a stop is requested or 30
// failures come in a row.
void Step5Loop(State* s) {
  EngineLog* log = LogOf(s);
  int32_t targetFps, targetW, targetH, targetKbps;
  {
    // The targets are read once, so a later change does not reach a running loop. The scope must
    // end before the TextOf calls below, which take the same lock.
    std::lock_guard lock(s->textMutex);
    targetFps = s->targetFrameRate;
    targetW = s->targetWidth;
    targetH = s->targetHeight;
    targetKbps = s->targetBitrateKbps;
  }
  // An unset rate falls back to 30 fps. The frame time d is in units of 100 ns, the sample time
  // unit of the encoder: 333333 at 30 fps.
  const int fps = targetFps < 1 ? 30 : targetFps;
  const int64_t d = 10000000 / fps;
  // The grab ticks keep a fixed grid of exactly one frame time: a late grab
  // does not move the ticks after it, and ticks that passed while a grab was
  // late are skipped (the sample times skip with them), so the grabs stay
  // in step with the display's own frame rate.
  const auto period = std::chrono::nanoseconds(1000000000 / fps);
  // Two frame times in whole milliseconds: at 30 fps 333333 / 10000 gives 33, so a lag is logged
  // from 67 ms on.
  const int64_t lateThresholdMs = 2 * (d / 10000);
  // Only unset values are filled in, so what start configured stays. Without a configured GOP the
  // forcing window is two seconds of frames, and never fewer than 3 frames.
  if (s->keyframeIntervalFrames < 1) s->keyframeIntervalFrames = std::max(fps, 30);
  if (s->nextForcedKeyframeFrame < 1) s->nextForcedKeyframeFrame = 2;
  if (s->keyframeForceUntilFrame < 1) s->keyframeForceUntilFrame = s->keyframeGopConfigured ? 3 : std::max(2 * fps, 3);
  s->step5LoopRunning.store(true);
  if (log) {
    // The 1280x720 and 2500 kbps shown for unset targets are for this log line only. The loop
    // takes its size from the configured input type, or else from the target or the grabbed frame.
    log->Logf(
        "WINDOWS-MF-H264-PROD-MARKER-1 target-profile handle=%s width=%u height=%u fps=%u bitrateKbps=%u inputType=%s "
        "outputType=%s",
        s->handle.c_str(), unsigned(targetW < 2 ? 1280 : targetW), unsigned(targetH < 2 ? 720 : targetH),
        unsigned(fps), unsigned(targetKbps < 1 ? 2500 : targetKbps), TextOf(s, &State::inputMediaType).c_str(),
        TextOf(s, &State::outputMediaType).c_str());
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-5 loop-start handle=%s width=%u height=%u fps=%u startFrameIndex=%d count=%llu "
        "threadId=%lu nativeEncodedVideo=%d",
        s->handle.c_str(), unsigned(targetW), unsigned(targetH), unsigned(fps), s->step5NextFrameIndex.load(),
        static_cast<unsigned long long>(s->encodedSamplesCount.load()), ThreadIdValue(),
        s->nativeEncodedVideo.load() ? 1 : 0);
  }

  // One connection to the display server per session, on this thread.
  std::unique_ptr<ScreenGrabber> grabber =
      s->host->platform != nullptr ? s->host->platform->OpenGrabber(s->hwnd, s->displayIndex) : nullptr;
  FrameFitter fitter;
  // Starting at the present time makes the first tick due at once.
  auto deadline = SteadyClock::now();
  // Ticks passed over since the loop began. They are added to the sample times, so the stream's
  // clock keeps up with real time when frames are missing.
  int64_t skippedTicks = 0;
  // The last grab was of a source that did not change, taken just before
  // this tick: its work runs into this frame time, which is then no lateness.
  bool grabbedUnchanged = false;
  const char* exitReason = "stop-requested";
  int streak = 0;

  // Notes one failed frame and returns true when the loop must give up. The log shows streak + 1
  // because the streak grows only afterwards. The reason set here is replaced after the loop if a
  // stop or close was the real cause.
  auto countFailure = [&](const char* reason, bool buildFailure) {
    if (buildFailure && log) {
      log->Logf(
          "WINDOWS-MF-H264-PROD-MARKER-1 loop-health handle=%s status=input-sample-build-failed consecutiveErrors=%d "
          "count=%llu dropped=%llu",
          s->handle.c_str(), streak + 1, static_cast<unsigned long long>(s->encodedSamplesCount.load()),
          static_cast<unsigned long long>(s->droppedFramesCount.load()));
    }
    exitReason = reason;
    return ++streak >= kMaxConsecutiveFailures;
  };

  while (!s->closed.load() && !s->step5StopRequested.load()) {
    auto now = SteadyClock::now();
    if (now < deadline) {
      std::this_thread::sleep_until(deadline);
    } else {
      // The tick is already due. A lag shorter than one frame time is excused if the last grab
      // waited in vain until just before this tick; a lag of a whole frame time or more counts as
      // late in either case.
      const auto lag = now - deadline;
      const bool expected = grabbedUnchanged && lag < period;
      const int64_t lagMs = expected ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(lag).count();
      if (!expected && lag >= std::chrono::milliseconds(1)) s->lateTicksCount.fetch_add(1);
      const int64_t lagNs = expected ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(lag).count();
      if (lagNs > s->maxTickLagNs.load()) s->maxTickLagNs.store(lagNs);
      // Moves the deadline over the ticks that passed, staying on the grid. At 30 fps a lag of 80
      // ms misses 2 ticks: the deadline moves by 66.7 ms and then by one more period below, which
      // puts the next tick 20 ms from now.
      if (const int64_t missed = lag / period; missed > 0) {
        skippedTicks += missed;
        s->skippedTicksCount.fetch_add(uint64_t(missed));
        deadline += missed * period;
      }
      if (lagMs > lateThresholdMs && log) {
        log->Logf("WINDOWS-MF-H264-PROD-MARKER-1 cadence-adjusted handle=%s lagMs=%lld fps=%u count=%llu dropped=%llu",
                  s->handle.c_str(), static_cast<long long>(lagMs), unsigned(fps),
                  static_cast<unsigned long long>(s->encodedSamplesCount.load()),
                  static_cast<unsigned long long>(s->droppedFramesCount.load()));
      }
    }
    // From here on the deadline is the end of this frame time, which bounds the wait for a change
    // below.
    deadline += period;
    // A stop may have come during the sleep. The flags are read again after the wait for a change
    // as well, so that no frame is grabbed or index used up for a session that is ending.
    if (s->closed.load() || s->step5StopRequested.load()) break;
    // Within its frame time the grab waits for the source to change, so a
    // picture drawn at the frame rate is grabbed once, as soon as it is
    // drawn, whatever the phase between the two clocks: ticks that fell just
    // before each drawing would grab a picture twice whenever the drawing was
    // a little late, and miss one whenever the grab was. A source that does
    // not change is grabbed at the end of the frame time.
    grabbedUnchanged = grabber && grabber->TracksChanges() && !grabber->WaitForChange(deadline - kChangeWaitMargin);
    if (s->closed.load() || s->step5StopRequested.load()) break;

    // The index is used up even if the frame fails below, so sample times keep following the
    // ticks.
    const int32_t index = s->step5NextFrameIndex.fetch_add(1);
    // Frame 1 starts at 0. At 30 fps frame 5 after 2 skipped ticks gets 333333 * (4 + 2) =
    // 1999998, in units of 100 ns.
    const int64_t sampleTime = index < 2 ? 0 : d * (index - 1 + skippedTicks);
    // Both requests must come before ProcessInput, so that this frame is the one they apply to. A
    // request raised by an eviction in EnqueueEncodedFrame is served here too.
    MaybeRequestKeyframe(s, index);
    ServeKeyframeRequest(s, index);
    if (log) {
      log->Logf(
          "WINDOWS-MF-H264-POC-MARKER-5 loop-iteration handle=%s frameIndex=%d sampleTime=%lld sampleDuration=%lld "
          "count=%llu nativeEncodedVideo=%d",
          s->handle.c_str(), index, static_cast<long long>(sampleTime), static_cast<long long>(d),
          static_cast<unsigned long long>(s->encodedSamplesCount.load()), s->nativeEncodedVideo.load() ? 1 : 0);
    }
    // Continuing after a failure does not spin: the deadline has already moved on, so the next try
    // waits for its tick.
    if (!s->configuredInputType) {
      Step4Fail(s, "input-sample-create-failed", Hr(kEPointer));
      if (countFailure("input-sample-build-failed", true)) break;
      continue;
    }
    // Read before the grab, so that the latency probe in PushLoop includes the time of the grab
    // itself.
    const int64_t grabNs = MonotonicNs(s);
    GrabbedFrame frame;
    // A missing grabber fails here on every tick and so ends the loop through the failure limit. A
    // grab that succeeds without pixels or with no size is turned into a failure, so the code
    // below can rely on a real picture.
    Hr hr = grabber ? grabber->Grab(&frame) : Hr(kEFail, "no grabber");
    if (hr.ok() && (frame.pixels == nullptr || frame.width <= 0 || frame.height <= 0)) hr = Hr(kEFail, "empty frame");
    if (!hr.ok()) {
      Step4Fail(s, "frame-receive-failed", Hr(kEFail, hr.detail));
      if (countFailure("input-sample-build-failed", true)) break;
      continue;
    }
    const Subtype subtype = s->configuredInputSubtype;
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-6 frame-received handle=%s sourceWidth=%u sourceHeight=%u sourceStride=%ld "
                "inputSubtype=%s",
                s->handle.c_str(), unsigned(frame.width), unsigned(frame.height), long(frame.stride),
                SubtypeName(subtype));
    }
    // The encoder's configured input size decides. If either side of it is 0, each side comes from
    // the target, or from the grabbed frame where the target is below 2.
    int tw = int(s->configuredInputType->width), th = int(s->configuredInputType->height);
    if (tw == 0 || th == 0) {
      tw = targetW < 2 ? frame.width : targetW;
      th = targetH < 2 ? frame.height : targetH;
    }
    const size_t size = InputBufferSize(subtype, tw, th);
    // Resized only when the format or size changes, so steady capture reuses the same buffer.
    if (s->inputBuffer.size() != size) s->inputBuffer.assign(size, 0);
    const FrameView source{frame.pixels, frame.width, frame.height, frame.stride};
    const bool identity = frame.width == tw && frame.height == th;
    FrameView fitted{};
    const auto fitStart = SteadyClock::now();
    // The fitted frame differs from the grab only by its alpha, which the
    // planar formats ignore: an exact-size grab converts straight from the grab.
    if (identity && (subtype == Subtype::kNV12 || subtype == Subtype::kYUY2)) {
      fitted = source;
    } else {
      // The fitted picture is tightly packed at 4 bytes per pixel, hence the stride of tw * 4. The
      // buffer lives in the session and is reused from frame to frame.
      fitter.Fit(source, tw, th, s->fittedFrame);
      fitted = FrameView{s->fittedFrame.data(), tw, th, tw * 4};
    }
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-6 frame-normalized handle=%s mode=resize-fit targetWidth=%u targetHeight=%u",
                s->handle.c_str(), unsigned(tw), unsigned(th));
      if (index < 4 || index % 30 == 0) {
        log->Logf("WINDOWS-MF-H264-PROD-MARKER-3 frame-normalized handle=%s source=%ux%u target=%ux%u frameIndex=%d",
                  s->handle.c_str(), unsigned(frame.width), unsigned(frame.height), unsigned(tw), unsigned(th), index);
        log->Logf("WINDOWS-MF-H264-PROD-MARKER-3 resize-cost handle=%s frameIndex=%d elapsedMs=%lld", s->handle.c_str(),
                  index,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - fitStart).count()));
      }
    }
    if (subtype == Subtype::kNV12) {
      ConvertBgraToNv12(fitted, s->inputBuffer.data(), size);
      if (log) {
        log->Logf("WINDOWS-MF-H264-POC-MARKER-6 frame-converted-to-nv12 handle=%s width=%u height=%u bufferSize=%lu",
                  s->handle.c_str(), unsigned(tw), unsigned(th), static_cast<unsigned long>(size));
      }
    } else if (subtype == Subtype::kYUY2) {
      ConvertBgraToYuy2(fitted, s->inputBuffer.data(), size);
    } else {
      // Reached only for formats that went through the fitter above, so fittedFrame holds this
      // very frame. Copying the smaller of the two sizes keeps both buffers in bounds.
      std::memcpy(s->inputBuffer.data(), s->fittedFrame.data(), std::min(size, s->fittedFrame.size()));
    }
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-6 sample-built-from-frame handle=%s width=%u height=%u sampleTime=%lld "
                "sampleDuration=%lld bufferSize=%lu",
                s->handle.c_str(), unsigned(tw), unsigned(th), static_cast<long long>(sampleTime),
                static_cast<long long>(d), static_cast<unsigned long>(size));
    }
    hr = s->transform->ProcessInput(s->inputBuffer.data(), size, sampleTime, d);
    // An encoder that is not accepting input has output that must be taken first. That is normal
    // operation and no failure, so its output is fetched and the streak is cleared just as after
    // an accepted frame.
    if (hr.ok() || hr.code == kMFENotAccepting) {
      // The queued unit carries the size the encoder codes, which can be smaller than the input
      // size that went in.
      int codedW = tw, codedH = th;
      CodedFrameSize(s, &codedW, &codedH);
      TryProcessOutputStep5(s, codedW, codedH, index, sampleTime, d, grabNs);
      if (log && (index < 4 || index % 60 == 0)) {
        log->Logf(
            "WINDOWS-MF-H264-PROD-MARKER-3 encode-cadence handle=%s frameIndex=%d fps=%u produced=%llu pushed=%llu "
            "dropped=%llu backpressure=%llu",
            s->handle.c_str(), index, unsigned(fps), static_cast<unsigned long long>(s->producedSamplesCount.load()),
            static_cast<unsigned long long>(s->pushedSamplesCount.load()),
            static_cast<unsigned long long>(s->droppedFramesCount.load()),
            static_cast<unsigned long long>(s->backpressureCount.load()));
      }
      // An accepted input is enough to clear the streak, even if the encoder gave no unit for it
      // yet.
      streak = 0;
    } else {
      if (log) {
        log->Logf("WINDOWS-MF-H264-PROD-MARKER-1 loop-health handle=%s status=process-input-failed frameIndex=%d hr=%s "
                  "consecutiveErrors=%d",
                  s->handle.c_str(), index, HrText(hr.code).c_str(), streak + 1);
      }
      // Passes false because the failure has just been logged with its own status.
      if (countFailure("process-input-failed", false)) break;
    }
  }
  // exitReason may still hold an earlier failure that the loop recovered from, so the flags decide
  // whenever one is set. A close takes precedence over a stop.
  if (s->closed.load()) {
    exitReason = "state-closed";
  } else if (s->step5StopRequested.load()) {
    exitReason = "stop-requested";
  }
  // Released on the thread that opened and used it, before the loop is reported as stopped.
  grabber.reset();
  if (log) {
    const auto count = static_cast<unsigned long long>(s->encodedSamplesCount.load());
    log->Logf("WINDOWS-MF-H264-POC-MARKER-5 loop-stop handle=%s reason=%s count=%llu nativeEncodedVideo=%d",
              s->handle.c_str(), exitReason, count, s->nativeEncodedVideo.load() ? 1 : 0);
    log->Logf("WINDOWS-MF-H264-PROD-MARKER-1 loop-stop handle=%s reason=%s count=%llu dropped=%llu nativeEncodedVideo=%d "
              "lateTicks=%llu skippedTicks=%llu maxTickLagMs=%lld",
              s->handle.c_str(), exitReason, count, static_cast<unsigned long long>(s->droppedFramesCount.load()),
              s->nativeEncodedVideo.load() ? 1 : 0, static_cast<unsigned long long>(s->lateTicksCount.load()),
              static_cast<unsigned long long>(s->skippedTicksCount.load()),
              static_cast<long long>(s->maxTickLagNs.load() / 1000000));
  }
  s->step5LoopRunning.store(false);
}

// Body of the push thread. It takes one unit at a time in queue order, drops a delta that waited
// too long, and hands the rest to the host without holding pushMutex. Closing or stopping ends it
// at once, and units still queued are then not delivered.
void PushLoop(State* s) {
  EngineLog* log = LogOf(s);
  s->pushThreadRunning.store(true);
  int32_t fps;
  {
    std::lock_guard lock(s->textMutex);
    fps = s->targetFrameRate;
  }
  // The age limit is 700 ms, or 8 frame times when a frame lasts at least 87.5 ms, the point where
  // the two are equal. At 10 fps that gives 800 ms; at 12 fps a frame lasts 83.3 ms and the limit
  // stays 700 ms. Without this, slow streams would lose units after only a few frame times.
  int64_t staleNs = 700000000;
  if (fps >= 1) {
    const int64_t frameNs = 1000000000 / fps;
    if (frameNs >= 87500000) staleNs = 8 * frameNs;
  }
  for (;;) {
    PendingPushFrame f;
    long long waited = 0;
    int waitDepth = 0;
    {
      std::unique_lock lock(s->pushMutex);
      auto waitStart = SteadyClock::now();
      // The condition is checked under the lock, so a unit queued before the wait began is not
      // missed and a spurious wakeup just waits on.
      s->pushCv.wait(lock, [s] { return !s->pushQueue.empty() || s->closed.load() || s->pushStopRequested.load(); });
      waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - waitStart).count();
      waitDepth = int(s->pushQueue.size());
      // Tested before the pop, so a stop wins over queued units. With neither flag set, the wait
      // ended because a unit is there, so Pop has a value to give.
      if (s->closed.load() || s->pushStopRequested.load()) break;
      f = std::move(*s->pushQueue.Pop());
    }
    if (waited >= 250 && log) {
      log->Logf("WINDOWS-MF-H264-PROD-MARKER-4 blocking-wait handle=%s elapsedMs=%lld queueDepth=%d threadId=%lu",
                s->handle.c_str(), static_cast<long long>(waited), waitDepth, ThreadIdValue());
    }
    const int64_t now = MonotonicNs(s);
    // The age counts from the time of queueing, not of the grab, so it measures the delay of this
    // thread and the host, not of the encoder.
    const int64_t age = now - f.enqueueMonotonicNs;
    const long long ageMs = age / 1000000;
    bool drop = false;
    if (ageMs >= 120 && log) {
      log->Logf("WINDOWS-MF-H264-PROD-MARKER-5 encode-to-publish-latency handle=%s frameIndex=%d latencyMs=%lld bytes=%lu "
                "threadId=%lu",
                s->handle.c_str(), f.frameIndex, ageMs, static_cast<unsigned long>(f.payload.size()), ThreadIdValue());
    }
    if (age > staleNs) {
      // A late key frame is still sent because the deltas after it need it to be decoded.
      if (f.isKeyframe) {
        if (log) {
          log->Logf("WINDOWS-MF-H264-PROD-MARKER-5 publish-timeout-guard-bypassed handle=%s frameIndex=%d latencyMs=%lld "
                    "thresholdMs=%lld reason=keyframe",
                    s->handle.c_str(), f.frameIndex, ageMs, static_cast<long long>(staleNs / 1000000));
        }
      } else {
        drop = true;
        uint64_t dropped = s->droppedFramesCount.fetch_add(1) + 1;
        if (log) {
          log->Logf("WINDOWS-MF-H264-PROD-MARKER-5 publish-timeout-guard handle=%s frameIndex=%d latencyMs=%lld "
                    "thresholdMs=%lld action=drop-before-publish",
                    s->handle.c_str(), f.frameIndex, ageMs, static_cast<long long>(staleNs / 1000000));
          log->Logf("WINDOWS-MF-H264-PROD-MARKER-5 frame-expired-before-publish handle=%s frameIndex=%d latencyMs=%lld "
                    "dropped=%llu",
                    s->handle.c_str(), f.frameIndex, ageMs, static_cast<unsigned long long>(dropped));
        }
      }
    }
    if (!drop) {
      const std::string profile = TextOf(s, &State::activeProfile);
      const auto t0 = SteadyClock::now();
      // The probe gets the time from grab to just before the hand-over. A grab time of 0 means
      // unknown and is not reported.
      if (s->host->latencyProbe && f.grabMonotonicNs > 0) s->host->latencyProbe(MonotonicNs(s) - f.grabMonotonicNs);
      // Called without pushMutex, so a slow host leaves the capture thread free to queue. At 30
      // fps the 12 places absorb a stall of about 400 ms before units are evicted.
      const int32_t result = HandOverVideo(s, f.timestampNs, 0, f.width, f.height, profile, f.payload.data(),
                                           f.payload.size());
      // A negative result means that the host did not take the unit. It is counted as dropped and
      // not tried again.
      if (result < 0) {
        uint64_t dropped = s->droppedFramesCount.fetch_add(1) + 1;
        if (log) {
          log->Logf("WINDOWS-MF-H264-PROD-MARKER-4 stale-frame-dropped handle=%s frameIndex=%d "
                    "reason=desktop-sender-push-failed dropped=%llu",
                    s->handle.c_str(), f.frameIndex, static_cast<unsigned long long>(dropped));
        }
      } else {
        const auto elapsed = uint64_t(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count()));
        if (elapsed > 249 && log) {
          int depth;
          {
            // The lock is taken again just to read the depth, since the capture thread may have
            // queued more units during the slow call.
            std::lock_guard lock(s->pushMutex);
            depth = int(s->pushQueue.size());
          }
          log->Logf("WINDOWS-MF-H264-PROD-MARKER-1 push-slow handle=%s frameIndex=%d elapsedMs=%llu bytes=%lu",
                    s->handle.c_str(), f.frameIndex, static_cast<unsigned long long>(elapsed),
                    static_cast<unsigned long>(f.payload.size()));
          log->Logf("WINDOWS-MF-H264-PROD-MARKER-4 publish-bottleneck handle=%s frameIndex=%d elapsedMs=%llu queueDepth=%d "
                    "dropped=%llu threadId=%lu",
                    s->handle.c_str(), f.frameIndex, static_cast<unsigned long long>(elapsed), depth,
                    static_cast<unsigned long long>(s->droppedFramesCount.load()), ThreadIdValue());
        }
        const uint64_t total = s->totalPushElapsedMs.fetch_add(elapsed) + elapsed;
        // Set once a unit has reached the host, not when the encoder first produced one.
        // encodedSamplesCount is raised here as well, so it too counts delivered units.
        s->nativeEncodedVideo.store(true);
        s->encodedSamplesCount.fetch_add(1);
        const uint64_t pushed = s->pushedSamplesCount.fetch_add(1) + 1;
        const int64_t doneNs = MonotonicNs(s);
        s->lastPublishedSampleNs.store(doneNs);
        if (s->firstPublishedSampleNs.load() == 0) {
          s->firstPublishedSampleNs.store(doneNs);
          const int64_t start = s->startupRequestedNs.load();
          if (log && start > 0 && start <= doneNs) {
            log->Logf("WINDOWS-MF-H264-PROD-MARKER-2 first-publish-latency handle=%s latencyMs=%lld pushedCount=%llu",
                      s->handle.c_str(), static_cast<long long>((doneNs - start) / 1000000),
                      static_cast<unsigned long long>(pushed));
          }
        }
        if (log && FirstOrEvery(pushed, 3, 60)) {
          const int64_t first = s->firstPublishedSampleNs.load();
          // False for the first unit, whose own time is the first publish time; this avoids a
          // division by zero. The rate uses the gaps between units: 60 units over 2 s have 59
          // gaps, which gives 29.50.
          if (first < doneNs) {
            log->Logf("WINDOWS-MF-H264-PROD-MARKER-5 effective-fps handle=%s pushed=%llu effectiveFps=%.2f targetFps=%u "
                      "dropped=%llu",
                      s->handle.c_str(), static_cast<unsigned long long>(pushed),
                      double(pushed - 1) * 1e9 / double(doneNs - first), unsigned(fps),
                      static_cast<unsigned long long>(s->droppedFramesCount.load()));
          }
        }
        // Logged for the first 3 units and every 60th, and also whenever a single push took 120 ms
        // or more. The average divides by a count that already includes this unit, so it is never
        // 0.
        if (log && (FirstOrEvery(pushed, 3, 60) || elapsed > 119)) {
          log->Logf("WINDOWS-MF-H264-PROD-MARKER-2 publish-health handle=%s produced=%llu pushed=%llu dropped=%llu "
                    "backpressure=%llu avgPushMs=%llu lastPushMs=%llu nativeEncodedVideo=%d",
                    s->handle.c_str(), static_cast<unsigned long long>(s->producedSamplesCount.load()),
                    static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(s->droppedFramesCount.load()),
                    static_cast<unsigned long long>(s->backpressureCount.load()),
                    static_cast<unsigned long long>(total / pushed), static_cast<unsigned long long>(elapsed), 1);
        }
      }
    }
    // Sent, failed and expired units all give their buffer back here. The lock ends with the loop
    // body, before the next pass takes the same mutex for its wait.
    std::lock_guard lock(s->pushMutex);
    s->pushPayloadPool.push_back(std::move(f.payload));
  }
  s->pushThreadRunning.store(false);
}

}  // namespace velmora::capture::engine
