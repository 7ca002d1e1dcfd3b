/*
 * Holds the newest samples of each handle and kind in bounded queues and wakes the readers that
 * wait for them. A push updates the handle's statistics, gives the sample the next sequence,
 * queues it and broadcasts. A reader passes in the sequence it last got, receives a copy of a
 * newer sample and leaves the queue as it was. One mutex guards the queues, the statistics, the
 * sequence counter and the record of what left each queue. Log lines are gathered while it is held
 * and written after it is released, so a slow log write does not hold up other callers.
 */
#include "internal/capture/pipeline/mediabridge/media_bridge.h"

#include <chrono>

#include "internal/capture/pipeline/h264/bitstream.h"

namespace velmora::capture::mediabridge {
namespace {

using Steady = std::chrono::steady_clock;
// NextSample compares this with the time since the call began, and does so only when its loop
// comes round, so a wait that ends sooner leaves no blocking-wait line.
constexpr auto kBlockingWaitLogAfter = std::chrono::milliseconds(50);

int64_t MsSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// Anything that is not video gets the audio marker.
const char* MarkerFor(const std::string& kind) {
  return kind == kKindVideo ? "WINDOWS-MF-H264-PROD-MARKER-4" : "WINDOWS-AUDIO-PROD-MARKER-4";
}

}  // namespace

// The limit follows the kind alone, because a queue can be created before the format of its
// samples is known. A video queue therefore has room for sixteen even when it carries raw frames;
// PushFrame trims those to one itself.
size_t QueueLimit(std::string_view kind) {
  if (kind == kKindAudio) return kAudioQueueLimit;
  return kind == kKindVideo ? kEncodedVideoQueueLimit : 1;
}

std::string QueueKey(std::string_view handle, std::string_view kind) {
  std::string key(handle);
  if (!kind.empty()) {
    key += "::";
    key += kind;
  }
  return key;
}

NativeMediaBridge::NativeMediaBridge() : NativeMediaBridge(Options{}) {}

// The clock and the log are kept as references, so the ones passed in must outlive the bridge.
NativeMediaBridge::NativeMediaBridge(Options options)
    : clock_(options.clock ? *options.clock : base::SystemClock()),
      log_(options.log ? *options.log : capturelog::DisabledWriter()),
      onReaderWait_(std::move(options.onReaderWait)) {}

// The caller holds mu_. The generation changes under the same lock a reader holds when it notes
// the value, so a broadcast cannot slip between its check and its wait. All waiters are woken
// because one condition variable serves every queue, and waking a single one might pick a reader
// of another queue.
void NativeMediaBridge::BroadcastLocked() {
  ++generation_;
  cond_.notify_all();
}

void NativeMediaBridge::Register(const std::string& handle) {
  if (handle.empty()) return;
  std::lock_guard lock(mu_);
  // Statistics that earlier pushes made are kept as they are.
  if (auto [it, created] = stats_.try_emplace(handle); created) it->second.runtimeReady = true;
  // Queues that already exist keep their samples, so registering twice is harmless. Queues of
  // other kinds appear with their first push.
  for (const char* kind : {"", kKindVideo, kKindAudio}) {
    events_.try_emplace(QueueKey(handle, kind), QueueLimit(kind), base::DropPolicy::kDropOldest);
  }
  BroadcastLocked();
}

// Readers waiting on the handle are woken but not ended: they find no queue and wait again until a
// push or their context. lastSequence_ is left alone, so samples pushed after a new registration
// still count as newer for a reader that kept its old sequence.
void NativeMediaBridge::Unregister(const std::string& handle) {
  if (handle.empty()) return;
  std::lock_guard lock(mu_);
  stats_.erase(handle);
  for (const char* kind : {"", kKindVideo, kKindAudio}) {
    events_.erase(QueueKey(handle, kind));
    evictedThrough_.erase(QueueKey(handle, kind));
  }
  BroadcastLocked();
}

void NativeMediaBridge::PushFrame(const std::string& handle, const std::string& kind, int64_t timestamp, int width,
                                  int height, int stride, int sampleRate, int channels, const std::string& format,
                                  Payload payload, std::optional<uint8_t> levelDbovDown, bool voice) {
  if (handle.empty()) return;
  // The stamp comes from the injected clock, which may step backwards; elapsed times come from the
  // steady clock, which cannot.
  const base::Time pushedAt = clock_.Now();
  const auto start = Steady::now();
  const int64_t bytes = payload ? static_cast<int64_t>(payload->size()) : 0;
  const bool isAudio = kind == kKindAudio;
  // Declared before the lock: its lines are written once the lock is released.
  capturelog::LineBatch lines(log_);
  // The payload is the pusher's and never changes, so it is inspected before the lock.
  std::optional<h264::H264BitstreamSummary> summary;
  // The summary feeds only the log, so the payload is not parsed when logging is off. A positive
  // byte count also means the payload pointer is not null.
  if (!isAudio && lines.enabled() && format == "video/h264" && bytes > 0) {
    summary = h264::InspectH264Bitstream(*payload, h264::H264Form::kUnknown);
  }

  std::lock_guard lock(mu_);
  NativeProducerRuntimeStats& stats = stats_[handle];
  stats.runtimeReady = true;
  // Every kind other than audio counts as video here, the empty kind included.
  if (isAudio) {
    ++stats.observedAudioFrames;
    stats.lastAudioSampleAt = base::FormatRfc3339NanoUtc(pushedAt);
    stats.lastAudioFormat = format;
  } else {
    ++stats.observedVideoFrames;
    stats.lastVideoSampleAt = base::FormatRfc3339NanoUtc(pushedAt);
    stats.lastVideoFormat = format;
    stats.lastVideoWidth = width;
    stats.lastVideoHeight = height;
    stats.lastVideoStride = stride;
  }

  if (!isAudio && lines.enabled()) {
    const bool first = stats.observedVideoFrames == 1;
    if (first) {
      lines.Add("helper runtime first video sample pushed format={} bytes={} size={}x{} stride={}", format, bytes,
                width, height, stride);
    }
    // After the first push, a line is added for a unit that is not Annex-B or that holds none of
    // SPS, PPS and IDR; an Annex-B IDR adds none.
    if (const auto& s = summary; s && (first || !s->annexB || !(s->hasSPS || s->hasPPS || s->hasIDR))) {
      lines.Add(
          "helper runtime encoded h264 sample bridge format={} bytes={} size={}x{} annexb={} avcc={} nalus={} "
          "sps={} pps={} idr={} aud={}",
          format, bytes, width, height, s->annexB, s->avcc, s->nalUnits, s->hasSPS, s->hasPPS, s->hasIDR, s->hasAUD);
    }
  }

  // The sequence is taken under the same lock that covers the insertion, so numbers grow along
  // each queue. One counter serves all queues, so gaps within a queue are normal: video may hold 1
  // and 3 while audio holds 2. The first number is 1, which leaves 0 free to mean that a reader
  // has taken nothing.
  NativeMediaSample sample{.kind = kind,
                           .timestamp = timestamp,
                           .width = width,
                           .height = height,
                           .stride = stride,
                           .sampleRate = sampleRate,
                           .channels = channels,
                           .format = format,
                           .byteLength = bytes,
                           .payload = std::move(payload),
                           .levelDbovDown = levelDbovDown,
                           .voice = voice,
                           .observedAt = pushedAt,
                           .sequence = ++lastSequence_};
  const std::string key = QueueKey(handle, kind);
  base::BoundedQueue<NativeMediaSample>& queue =
      events_.try_emplace(key, QueueLimit(kind), base::DropPolicy::kDropOldest).first->second;
  const size_t before = queue.size();
  const bool backlog = kind == kKindVideo && format == "video/h264";
  // Raw video frames (and any other format) keep only the newest.
  if (kind == kKindVideo && !backlog) {
    while (!queue.empty()) evictedThrough_[key] = queue.Pop()->sequence;
  }
  // A full queue gives up its oldest sample. With 1 to 16 held, pushing 17 evicts 1, and the
  // record tells a reader in turn whether it had already taken that one.
  if (auto evicted = queue.Push(std::move(sample)).evicted) evictedThrough_[key] = evicted->sequence;
  if (kind == kKindVideo) {
    if (before > 0 && !backlog) {
      lines.Add("WINDOWS-MF-H264-PROD-MARKER-4 queue-replaced-latest handle={} kind={} bytes={} queueDepth={} format={}",
                handle, kind, bytes, before, format);
      lines.Add("VIDEO-REALTIME-MARKER latest-replaced handle={} bytes={} queueDepth={} format={}", handle, bytes,
                before, format);
    }
  }
  lines.Add("{} bridge-submit-end handle={} kind={} bytes={} queueDepth={} elapsedMs={} format={}", MarkerFor(kind),
            handle, kind, bytes, queue.size(), MsSince(start), format);
  BroadcastLocked();
}

int NativeMediaBridge::QueueDepth(const std::string& handle, const std::string& kind) const {
  if (handle.empty()) return 0;
  std::lock_guard lock(mu_);
  auto it = events_.find(QueueKey(handle, kind));
  return it == events_.end() ? 0 : static_cast<int>(it->second.size());
}

int NativeMediaBridge::ClearQueue(const std::string& handle, const std::string& kind) {
  if (handle.empty()) return 0;
  std::lock_guard lock(mu_);
  auto it = events_.find(QueueKey(handle, kind));
  if (it == events_.end() || it->second.empty()) return 0;
  const int held = static_cast<int>(it->second.size());
  // Noted before the clear, so the loss can still be reported. If 5, 6 and 7 are cleared while a
  // reader stands at 5, its next sample in turn is marked as skipped, since 7 is greater than 5.
  evictedThrough_[QueueKey(handle, kind)] = it->second.back().sequence;
  it->second.Clear();
  BroadcastLocked();
  return held;
}

NativeProducerRuntimeStats NativeMediaBridge::StatsSnapshot(const std::string& handle) const {
  if (handle.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = stats_.find(handle);
  return it == stats_.end() ? NativeProducerRuntimeStats{} : it->second;
}

std::optional<NativeMediaSample> NativeMediaBridge::LatestSample(const std::string& handle,
                                                                 const std::string& kind) const {
  return NextSampleSnapshot(handle, kind, 0);
}

// The caller holds mu_ and must copy the sample before letting it go, because the pointer leads
// into the queue.
const NativeMediaSample* NativeMediaBridge::SelectLocked(const std::string& key, uint64_t afterSequence,
                                                         TakeOrder order, bool* skipped) const {
  auto it = events_.find(key);
  if (it == events_.end() || it->second.empty()) return nullptr;
  // Sequences grow along the queue.
  const NativeMediaSample& newest = it->second.back();
  if (newest.sequence <= afterSequence) return nullptr;
  // A reader that has taken nothing yet starts at the newest either way.
  if (order == TakeOrder::kNewest || afterSequence == 0) return &newest;
  for (const NativeMediaSample& s : it->second) {
    if (s.sequence <= afterSequence) continue;
    // The flag is written only on this path; a call that returns the newest sample leaves it as
    // the caller set it. With 5 to 20 held and a reader at 3, the sample is 5 and the record says
    // 4, so units were missed.
    if (skipped != nullptr) {
      auto gone = evictedThrough_.find(key);
      *skipped = gone != evictedThrough_.end() && gone->second > afterSequence;
    }
    return &s;
  }
  return nullptr;
}

std::optional<NativeMediaSample> NativeMediaBridge::NextSampleSnapshot(const std::string& handle,
                                                                       const std::string& kind,
                                                                       uint64_t afterSequence) const {
  if (handle.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const NativeMediaSample* s = SelectLocked(QueueKey(handle, kind), afterSequence);
  if (s == nullptr) return std::nullopt;
  return *s;
}

base::Result<NativeMediaSample> NativeMediaBridge::NextSample(const base::Context& ctx, const std::string& handle,
                                                              const std::string& kind, uint64_t afterSequence,
                                                              TakeOrder order, bool* skipped) {
  // Pushes with an empty handle are dropped, so a wait for one could never be satisfied.
  if (handle.empty()) return base::ErrCanceled();
  const auto start = Steady::now();
  const std::string key = QueueKey(handle, kind);
  const std::stop_token stop = ctx.StopToken();
  const auto deadline = ctx.Deadline();

  // Declared before the lock: lines still gathered when the call returns are
  // written after the lock is released.
  capturelog::LineBatch lines(log_);
  std::unique_lock lock(mu_);
  for (;;) {
    // The queue is looked at before the context, so a sample already there is returned even when
    // the context has ended.
    if (const NativeMediaSample* s = SelectLocked(key, afterSequence, order, skipped)) {
      lines.Add("{} bridge-sample-received handle={} kind={} bytes={} queueDepth={} waitMs={} format={}",
                MarkerFor(kind), handle, kind, s->byteLength, events_.at(key).size(), MsSince(start), s->format);
      return *s;
    }
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    if (lines.enabled() && Steady::now() - start >= kBlockingWaitLogAfter) {
      auto it = events_.find(key);
      lines.Add("{} blocking-wait handle={} kind={} queueDepth={} elapsedMs={}", MarkerFor(kind), handle, kind,
                it == events_.end() ? 0 : it->second.size(), MsSince(start));
    }
    if (onReaderWait_) onReaderWait_(handle, kind);
    // The stop token wakes this wait when the context is cancelled; a
    // deadline bounds it. Either way the loop re-checks the context. A
    // broadcast while the lock is let go to write lines ends the wait at once.
    const uint64_t seen = generation_;
    if (lines.pending()) {
      lock.unlock();
      lines.Flush();
      lock.lock();
    }
    // A push to another queue also changes the generation; the loop then selects again, finds
    // nothing newer and goes back to waiting.
    auto changed = [&] { return generation_ != seen; };
    if (deadline) {
      cond_.wait_until(lock, stop, *deadline, changed);
    } else {
      cond_.wait(lock, stop, changed);
    }
  }
}

}  // namespace velmora::capture::mediabridge
