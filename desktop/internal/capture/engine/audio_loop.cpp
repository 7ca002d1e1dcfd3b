// System-audio loopback: the capture thread reads the loopback device into
// the session's ring buffer; the publish thread cuts it into 20 ms chunks,
// stamps them from the captured sample count and hands them over.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/capture/engine/audio_format.h"
#include "internal/capture/engine/session.h"

namespace velmora::capture::engine {

// Discards what was buffered and fixes the capacity until the next Reset; the other methods do not
// allocate.
void AudioRing::Reset(size_t capacity) {
  data_.assign(capacity, 0);
  head_ = size_ = 0;
}

// Bytes that do not fit are cut from the end of the new block, and nothing already buffered is
// overwritten. A caller that would rather keep the newest audio has to call DropFront first, as
// AppendBlock does.
void AudioRing::Append(const uint8_t* bytes, size_t n) {
  n = std::min(n, data_.size() - size_);
  // The max keeps the modulo defined for a ring without capacity. With capacity 10, head 7 and
  // size 2 the tail is 9, so a 4-byte append puts 1 byte at the end and 3 at the start.
  size_t tail = (head_ + size_) % std::max<size_t>(data_.size(), 1);
  size_t first = std::min(n, data_.size() - tail);
  std::memcpy(data_.data() + tail, bytes, first);
  std::memcpy(data_.data(), bytes + first, n - first);
  size_ += n;
}

void AudioRing::DropFront(size_t n) {
  n = std::min(n, size_);
  head_ = data_.empty() ? 0 : (head_ + n) % data_.size();
  size_ -= n;
}

// Leaves the bytes in the ring; the publish loop pairs it with DropFront under the same lock. When
// fewer than n bytes are buffered, the rest of out stays untouched.
void AudioRing::CopyFront(uint8_t* out, size_t n) const {
  n = std::min(n, size_);
  size_t first = std::min(n, data_.size() - head_);
  std::memcpy(out, data_.data() + head_, first);
  std::memcpy(out + first, data_.data(), n - first);
}

namespace {

// Two 4-byte floats, the layout ConvertAudioToStereoF32 writes.
constexpr size_t kFrameBytes = 8;
// Has to agree with the rate / 50 frames per chunk in CaptureRuns.
constexpr int64_t kChunkNs = 20000000;
constexpr int64_t kLoopbackBufferDuration = 1200000;

// Thins out repeated log lines: with 3 and 100 it is true for 1, 2, 3, 100, 200 and so on.
bool FirstOrEvery(uint64_t n, uint64_t first, uint64_t every) { return n <= first || (every > 0 && n % every == 0); }

// Either flag ends both the capture and the publish loop.
bool Stopping(State* s) { return s->closed.load() || s->step5StopRequested.load(); }

// A null reason gives the plain closing line; a null hr leaves the result code out.
void LogStop(State* s, const char* reason, const Hr* hr) {
  EngineLog* log = LogOf(s);
  if (!log) return;
  if (reason == nullptr) {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 loopback-stop handle=%s", s->handle.c_str());
  } else if (hr == nullptr) {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 loopback-stop handle=%s reason=%s", s->handle.c_str(), reason);
  } else if (hr->detail.empty()) {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 loopback-stop handle=%s reason=%s hr=%s", s->handle.c_str(), reason,
              HrText(hr->code).c_str());
  } else {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 loopback-stop handle=%s reason=%s hr=%s detail=%s", s->handle.c_str(),
              reason, HrText(hr->code).c_str(), hr->detail.c_str());
  }
}

// Prepares the shared audio state for a new run and then starts the publish thread. It is called
// after the device has started, so a failed setup leaves no publisher behind. primeBytes receives
// the amount to buffer before the first chunk may go out.
void CaptureRuns(State* s, const AudioFormat& format, size_t* primeBytes) {
  EngineLog* log = LogOf(s);
  s->nativeAudioFeed.store(true);
  const int32_t rate = format.sampleRate == 0 ? 48000 : int32_t(format.sampleRate);
  const size_t chunkFrames = size_t(rate / 50);
  // At 48000 Hz a chunk is 960 frames or 7680 bytes. Eight chunks, 160 ms, are collected before
  // release, and the ring below holds 24, or 480 ms.
  const size_t chunkBytes = chunkFrames * kFrameBytes;
  *primeBytes = 8 * chunkBytes;
  {
    // The publish loop reads the ring, the chunk sizes and the time base under this mutex, so they
    // change together.
    std::lock_guard lock(s->audioMutex);
    s->audioRingbuffer.Reset(24 * chunkBytes);
    s->audioTargetChunkFrames = chunkFrames;
    s->audioTargetChunkBytes = chunkBytes;
    s->audioTargetChunkNs = kChunkNs;
    s->audioSampleRate = rate;
    s->audioChannels = 2;
    s->audioNextPublishDeadlineNs = 0;
    s->audioBaseTimestampNs = MonotonicNs(s);
  }
  s->audioLastChunkTimestampNs.store(0);
  s->audioDuplicateSuppressedCount.store(0);
  s->audioChunkPushCount.store(0);
  s->audioUnderrunCount.store(0);
  s->audioOverrunCount.store(0);
  s->audioRingbufferSamplesSent.store(0);
  s->audioStartupPrimed.store(false);
  // Holds the publish loop back until AppendBlock has seen primeBytes buffered.
  s->audioStartupReleased.store(false);
  if (log) {
    log->Logf(
        "WINDOWS-AUDIO-PROD-MARKER-4 target-chunk handle=%s sampleRate=%d channels=%d chunkFrames=%lu chunkBytes=%lu "
        "chunkMs=%lld",
        s->handle.c_str(), rate, 2, static_cast<unsigned long>(chunkFrames), static_cast<unsigned long>(chunkBytes),
        20LL);
  }
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (!s->audioPublishThread.joinable()) s->audioPublishThread = std::thread(AudioPublishLoop, s);
}

// Adds one converted block and, once enough is buffered, releases the publisher. Runs on the
// capture thread and shares audioMutex with AudioPublishLoop.
void AppendBlock(State* s, const uint8_t* block, size_t bytes, size_t primeBytes) {
  EngineLog* log = LogOf(s);
  bool released = false;
  size_t buffered = 0;
  {
    std::lock_guard lock(s->audioMutex);
    AudioRing& ring = s->audioRingbuffer;
    // When the block does not fit, the oldest audio makes room, in whole frames so that left and
    // right cannot swap. A full ring that gets 3840 more bytes loses its first 3840.
    if (ring.size() + bytes > ring.capacity()) {
      size_t excess = ring.size() + bytes - ring.capacity();
      size_t drop = std::min(ring.size(), excess) / kFrameBytes * kFrameBytes;
      ring.DropFront(drop);
      s->audioOverrunCount.fetch_add(1);
    }
    ring.Append(block, bytes);
    buffered = ring.size();
    if (buffered >= s->audioTargetChunkBytes && !s->audioStartupPrimed.load()) s->audioStartupPrimed.store(true);
    if (!s->audioStartupReleased.load() && buffered >= primeBytes) {
      s->audioStartupReleased.store(true);
      const int64_t now = MonotonicNs(s);
      const int64_t rate = s->audioSampleRate;
      // The first chunk holds the oldest buffered sample, so the time base is moved back by the
      // buffered length: 61440 bytes at 48000 Hz are 7680 frames, or 160000000 ns before now. A
      // base that would be negative stays at now.
      int64_t base = now;
      if (rate > 0) {
        const int64_t bufferedNs = int64_t(buffered / kFrameBytes) * 1000000000 / rate;
        if (now - bufferedNs >= 0) base = now - bufferedNs;
      }
      s->audioBaseTimestampNs = base;
      // The count restarts with the base, which gives the first chunk exactly the base as its
      // timestamp.
      s->audioRingbufferSamplesSent.store(0);
      s->audioLastChunkTimestampNs.store(0);
      s->audioNextPublishDeadlineNs = 0;
      released = true;
    }
  }
  if (released && log) {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-4 audio-startup-release handle=%s bufferedBytes=%lu startupPrimeBytes=%lu",
              s->handle.c_str(), static_cast<unsigned long>(buffered), static_cast<unsigned long>(primeBytes));
  }
  s->audioCv.notify_one();
}

}  // namespace

// A second call does nothing while the thread object is joinable, which still holds after the loop
// has ended until someone joins it.
void StartAudioLoop(State* s) {
  if (s->audioThread.joinable()) return;
  s->audioThread = std::thread(AudioLoop, s);
}

// Body of the capture thread: opens and negotiates the device, then moves packets from it through
// conversion into the ring until a stop flag or a device error. Setup errors leave through fail,
// later ones through stopReason, and both paths stop the device and clear nativeAudioFeed.
void AudioLoop(State* s) {
  if (s == nullptr || s->handle.empty()) return;
  EngineLog* log = LogOf(s);
  if (log) {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 loopback-start handle=%s", s->handle.c_str());
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-3 loopback-singleton handle=%s shouldRun=%d threadId=%lu", s->handle.c_str(),
              1, ThreadIdValue());
  }
  std::unique_ptr<LoopbackDevice> device =
      s->host->platform != nullptr ? s->host->platform->OpenLoopback() : nullptr;
  auto fail = [&](const char* reason, const Hr& hr) {
    LogStop(s, reason, &hr);
    if (device) device->Stop();
    s->nativeAudioFeed.store(false);
    LogStop(s, nullptr, nullptr);
  };
  if (!device) {
    fail("enumerator-create-failed", Hr(kEFail, "no loopback layer"));
    return;
  }
  std::string name;
  Hr hr = device->SelectDefaultDevice(&name);
  if (!hr.ok()) return fail("device-select-failed", hr);
  SetText(s, &State::audioPath, "wasapi-loopback");
  if (log) {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 device-selected handle=%s path=%s", s->handle.c_str(), "wasapi-loopback");
  }
  AudioFormat mix;
  hr = device->GetMixFormat(&mix);
  if (!hr.ok()) return fail("mix-format-failed", hr);
  const AudioFormat desired = StereoFloatFormat();
  AudioFormat closest;
  bool hasClosest = false;
  Hr supported = device->IsFormatSupported(desired, &closest, &hasClosest);
  // Full support takes the stereo float format, kSFalse takes the device's suggestion if it gave
  // one, and anything else falls back to the mix format. The converter is given this same format
  // for every packet.
  const AudioFormat format = supported.code == kSOk                       ? desired
                             : (supported.code == kSFalse && hasClosest) ? closest
                                                                         : mix;
  if (log) {
    log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 format-negotiated handle=%s sampleRate=%u channels=%u bits=%u",
              s->handle.c_str(), format.sampleRate, unsigned(format.channels), unsigned(format.bitsPerSample));
  }
  hr = device->Initialize(format, kLoopbackBufferDuration);
  if (!hr.ok()) return fail("audio-client-init-failed", hr);
  hr = device->Start();
  if (!hr.ok()) return fail("audio-start-failed", hr);

  size_t primeBytes = 0;
  CaptureRuns(s, format, &primeBytes);
  std::vector<uint8_t> block;
  bool firstLogged = false;
  const char* stopReason = nullptr;
  Hr stopHr;
  while (!Stopping(s)) {
    // The wait is bounded so that the stop flags are read again even while no audio arrives.
    WaitResult w = device->Wait(20);
    if (w == WaitResult::kTimeout) continue;
    if (w == WaitResult::kFailed) {
      stopReason = "audio-event-wait-failed";
      break;
    }
    if (uint64_t gaps = device->TakeOverflows(); gaps > 0) {
      // Adds to the same counter AppendBlock raises when the ring is full, so the total covers
      // both kinds of loss.
      uint64_t total = s->audioOverrunCount.fetch_add(gaps) + gaps;
      if (log && FirstOrEvery(total, 3, 100)) {
        log->Logf("WINDOWS-AUDIO-PROD-MARKER-3 overrun handle=%s packets=%u overruns=%llu", s->handle.c_str(),
                  unsigned(gaps), static_cast<unsigned long long>(total));
      }
    }
    uint32_t packet = 0;
    hr = device->GetNextPacketSize(&packet);
    if (!hr.ok()) {
      stopReason = "get-next-packet-size-failed";
      stopHr = hr;
      break;
    }
    // One wake-up may stand for several packets, so the queue is emptied before the next wait.
    while (packet > 0 && !Stopping(s)) {
      const uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      hr = device->GetBuffer(&data, &frames, &flags);
      if (!hr.ok()) {
        stopReason = "get-buffer-failed";
        stopHr = hr;
        // Leaves the inner loop; the stopReason check after it ends the outer one.
        break;
      }
      if (frames > 0) {
        if (block.size() < size_t(frames) * kFrameBytes) block.resize(size_t(frames) * kFrameBytes);
        ConvertAudioToStereoF32(format, data, frames, flags, reinterpret_cast<float*>(block.data()));
        if (!firstLogged && log) {
          log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 first-sample-captured handle=%s frames=%u", s->handle.c_str(), frames);
        }
        firstLogged = true;
        AppendBlock(s, block.data(), size_t(frames) * kFrameBytes, primeBytes);
      }
      // Comes after the conversion because data points into the device's buffer, and runs for
      // empty packets too, since each GetBuffer needs its release.
      device->ReleaseBuffer(frames);
      // A failure here just ends the draining; the query at the top of the next turn reports it if
      // it persists.
      if (!device->GetNextPacketSize(&packet).ok()) break;
    }
    if (stopReason != nullptr) break;
  }
  if (stopReason != nullptr) {
    // A failed wait carries no result code, so stopHr was not set for it.
    const bool withHr = std::string_view(stopReason) != "audio-event-wait-failed";
    LogStop(s, stopReason, withHr ? &stopHr : nullptr);
  }
  device->Stop();
  device.reset();
  s->nativeAudioFeed.store(false);
  LogStop(s, nullptr, nullptr);
}

// Body of the publish thread: takes one chunk at a time from the ring, stamps it and passes it to
// recordAudio. It is paced by the arrival of captured audio, not by a timer.
void AudioPublishLoop(State* s) {
  if (s == nullptr || s->handle.empty()) return;
  EngineLog* log = LogOf(s);
  s->audioPublishThreadRunning.store(true);
  std::vector<uint8_t> chunk;
  const VLWindowsMFH264Callbacks& cb = s->host->callbacks;
  while (!Stopping(s)) {
    std::unique_lock lock(s->audioMutex);
    auto ready = [s] {
      return s->audioStartupReleased.load() && s->audioTargetChunkBytes != 0 &&
             s->audioRingbuffer.size() >= s->audioTargetChunkBytes;
    };
    // The time limit lets a stop be noticed without a notification, and it also makes starvation
    // visible as a wait that ends without a full chunk.
    s->audioCv.wait_for(lock, std::chrono::milliseconds(10), [&] { return Stopping(s) || ready(); });
    if (Stopping(s)) break;
    // Waiting for the first release is normal and must not count as an underrun.
    if (!s->audioStartupReleased.load()) continue;
    if (!ready()) {
      const size_t buffered = s->audioRingbuffer.size(), target = s->audioTargetChunkBytes;
      lock.unlock();
      uint64_t n = s->audioUnderrunCount.fetch_add(1) + 1;
      if (log && FirstOrEvery(n, 3, 100)) {
        log->Logf("WINDOWS-AUDIO-PROD-MARKER-5 audio-starvation handle=%s bufferedBytes=%lu targetChunkBytes=%lu "
                  "underruns=%llu",
                  s->handle.c_str(), static_cast<unsigned long>(buffered), static_cast<unsigned long>(target),
                  static_cast<unsigned long long>(n));
      }
      continue;
    }
    const int64_t rate = s->audioSampleRate > 0 ? s->audioSampleRate : 48000;
    // Computed from the total frame count rather than by adding chunk lengths, so rounding does
    // not pile up: 2880 frames sent at 48000 Hz give base + 60000000 ns.
    int64_t ts = s->audioBaseTimestampNs + int64_t(s->audioRingbufferSamplesSent.load()) * 1000000000 / rate;
    const int64_t prev = s->audioLastChunkTimestampNs.load();
    // Keeps timestamps strictly rising; a stored 0 means no chunk has been stamped yet.
    if (prev > 0 && prev >= ts) ts = prev + s->audioTargetChunkNs;
    const size_t bytes = s->audioTargetChunkBytes;
    if (chunk.size() < bytes) chunk.resize(bytes);
    s->audioRingbuffer.CopyFront(chunk.data(), bytes);
    s->audioRingbuffer.DropFront(bytes);
    // Counts frames, not single channel values, and advances even if no callback is set.
    s->audioRingbufferSamplesSent.fetch_add(s->audioTargetChunkFrames);
    s->audioLastChunkTimestampNs.store(ts);
    const int32_t sampleRate = s->audioSampleRate;
    const size_t bufferedAfter = s->audioRingbuffer.size();
    // The callback runs without the lock, so a slow receiver does not hold up AppendBlock.
    lock.unlock();

    const auto t0 = std::chrono::steady_clock::now();
    if (cb.recordAudio != nullptr) {
      cb.recordAudio(cb.context, s->handle.c_str(), ts, sampleRate, 2, "audio/pcm-f32le", chunk.data(),
                     int32_t(bytes));
    }
    const auto elapsedMs = uint64_t(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
    const uint64_t pushed = s->audioChunkPushCount.fetch_add(1) + 1;
    // A hand-over that takes 20 ms or more uses up a whole chunk's time and is logged outside the
    // usual rhythm.
    if (log && (FirstOrEvery(pushed, 3, 200) || elapsedMs >= 20)) {
      log->Logf("WINDOWS-AUDIO-PROD-MARKER-5 cadence-health handle=%s pushed=%llu underruns=%llu overruns=%llu "
                "pushElapsedMs=%llu bufferedBytes=%lu",
                s->handle.c_str(), static_cast<unsigned long long>(pushed),
                static_cast<unsigned long long>(s->audioUnderrunCount.load()),
                static_cast<unsigned long long>(s->audioOverrunCount.load()),
                static_cast<unsigned long long>(elapsedMs), static_cast<unsigned long>(bufferedAfter));
    }
    if (pushed == 1 && log) {
      log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 first-sample-pushed handle=%s bytes=%lu", s->handle.c_str(),
                static_cast<unsigned long>(bytes));
      log->Logf("WINDOWS-AUDIO-PROD-MARKER-1 audio-track-published handle=%s", s->handle.c_str());
    }
  }
  s->audioPublishThreadRunning.store(false);
}

}  // namespace velmora::capture::engine
