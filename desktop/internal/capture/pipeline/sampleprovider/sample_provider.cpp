/*
 * Carries samples from one queue of the media bridge to a room track, either returned by a pull
 * call or written by a thread the provider owns. Both paths share one cursor (sequence, observed
 * time and timestamp of the last sample taken), which tells the bridge where to go on and gives
 * the next sample its duration. The cursor, the counters and the stop flags are guarded by mu_,
 * while waits on the bridge, encoding and track writes run with mu_ released. Close is final:
 * afterwards no writer starts and a new pull reports the end of the stream.
 */
#include "internal/capture/pipeline/sampleprovider/sample_provider.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/h264/bitstream.h"

namespace velmora::capture::sampleprovider {
namespace {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

// Both bounds are themselves accepted. A timestamp step outside them is not used as a duration.
constexpr nanoseconds kMinTimestampStep{5'000'000};
constexpr nanoseconds kMaxTimestampStep{2'000'000'000};
// The two default ticks stand in when a writer is started with a fallback duration of zero or
// less: about 30 wake-ups or units a second for video, 50 for audio. Pull mode does not use them.
constexpr nanoseconds kDefaultVideoTick{33'333'333};
constexpr nanoseconds kDefaultAudioTick{20'000'000};


// Cuts to whole milliseconds, so 49.9 ms reads as 49. The steady clock keeps the figure right when
// the system time is changed.
int64_t MsSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// NextSample turns both of these into the end of the stream; other bridge errors reach its caller
// unchanged.
bool IsCancel(const base::Error& err) {
  return err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded());
}

// Shares the original payload when normalising left the bytes unowned, which avoids a copy;
// otherwise takes over the new buffer. The shared pointer carries no offset or length, so unowned
// bytes have to stand for the whole payload.
room::SharedBytes SharedOf(h264::H264Bytes bytes, const Payload& original) {
  if (!bytes.owned() && original) return original;
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes).TakeBuffer());
}

// A missing payload gives an empty view. The view points into the payload, so the sample must
// outlive it.
h264::ByteView ViewOf(const NativeMediaSample& sample) {
  return sample.payload ? h264::ByteView(*sample.payload) : h264::ByteView();
}

// The level an audio sample's encoder measured, for the room's level extension.
std::optional<room::AudioLevel> LevelOf(const NativeMediaSample& sample) {
  // No measurement gives no level at all, because a zero would pass for a measured value; the
  // voice flag is then left out too.
  if (!sample.levelDbovDown) return std::nullopt;
  return room::AudioLevel{*sample.levelDbovDown, sample.voice};
}

}  // namespace

// " AVC " is trimmed and lowered to "avc" and becomes "video/h264"; a full name such as
// "video/h264" passes through as it is. An empty string stays empty, which NextSample reads as
// "accept any format".
std::string CanonicalSampleFormat(std::string_view format) {
  std::string f = base::ToLower(base::TrimSpace(format));
  if (f == "avc" || f == "h264" || f == "annexb-h264") return "video/h264";
  if (f == "vp8") return "video/vp8";
  if (f == "opus") return "audio/opus";
  return f;
}

nanoseconds VideoFallbackDuration(int64_t frameRate) {
  // The substitute rate also keeps the division below from dividing by zero. The result is cut to
  // whole nanoseconds: 60 gives 16,666,666.
  if (frameRate <= 0) frameRate = 12;
  return nanoseconds(1'000'000'000 / frameRate);
}

nanoseconds SampleDurationForBridgeSample(int64_t lastTimestampNs, std::optional<base::Time> lastObservedAt,
                                          nanoseconds fallback, const NativeMediaSample& sample) {
  // Zero means "no timestamp", which is also the state before the first sample. From 1.000 s to
  // 1.033 s the step is 33 ms; a step of 3 ms, 3 s or backwards goes on to the observed times.
  if (sample.timestamp > 0 && lastTimestampNs > 0) {
    nanoseconds step(sample.timestamp - lastTimestampNs);
    if (step >= kMinTimestampStep && step <= kMaxTimestampStep) return step;
  }
  if (lastObservedAt) {
    // This gap has no upper limit. A gap of zero or less, as when the observed time went back,
    // leaves the fallback.
    auto observed = sample.observedAt - *lastObservedAt;
    if (observed > nanoseconds::zero()) return std::chrono::duration_cast<nanoseconds>(observed);
  }
  return fallback;
}

// Adds up three colour bytes at a 3 by 3 grid of points and compares the sum with a small limit.
// Frames it cannot read count as not black.
bool RawVideoSampleLooksBlack(const NativeMediaSample& sample) {
  std::string format = base::ToLower(base::TrimSpace(sample.format));
  if (format != "video/bgra8" && format != "video/rgba8" && format != "video/nrgba8") return false;
  if (sample.width <= 0 || sample.height <= 0 || !sample.payload || sample.payload->empty()) return false;
  const int64_t width = sample.width, height = sample.height;
  // A stride of zero or less means rows with no padding, four bytes to a pixel.
  const int64_t stride = sample.stride > 0 ? sample.stride : width * 4;
  const std::vector<uint8_t>& px = *sample.payload;
  // Makes sure the probes stay inside the payload: an 8x8 frame without padding needs 8 * 32 = 256
  // bytes, and with a claimed height of 9 the same payload is refused.
  if (stride < width * 4 || int64_t(px.size()) < height * stride) return false;
  int64_t points = 0, sum = 0;
  for (int64_t j = 1; j <= 3; ++j) {
    // The probes sit at one, two and three quarters of each side: rows 2, 4 and 6 of a frame 8
    // rows high.
    int64_t y = std::min(height * j / 4, height - 1);
    for (int64_t k = 1; k <= 3; ++k) {
      int64_t x = std::min(width * k / 4, width - 1);
      int64_t at = y * stride + x * 4;
      if (at + 4 > int64_t(px.size())) continue;
      // The fourth byte is left out, so opaque black still counts as black. As the three are
      // summed, their order does not matter.
      sum += px[size_t(at)] + px[size_t(at + 1)] + px[size_t(at + 2)];
      points++;
    }
  }
  // Twelve per point is a mean of 4 per colour byte. Over nine points the limit is 108: a frame
  // filled with 4 sums to 108 and is black, one filled with 5 sums to 135 and is not.
  return points > 0 && sum <= 12 * points;
}

// A log or clock passed in is kept by reference, so it must outlive the provider. The raw formats
// are stored as given but later compared with canonical names, so they have to be spelled that way
// already.
BridgeSampleProvider::BridgeSampleProvider(BridgeSampleProviderOptions options)
    : bridge_(std::move(options.bridge)),
      handle_(std::move(options.handle)),
      kind_(std::move(options.kind)),
      expectedFormat_(CanonicalSampleFormat(options.expectedFormat)),
      rawVideoFormats_(std::move(options.rawVideoFormats)),
      log_(options.log ? *options.log : capturelog::DisabledWriter()),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      video_(kind_ == kKindVideo),
      videoEncoder_(std::move(options.videoEncoder)),
      fallbackDuration_(options.fallbackDuration),
      session_(std::move(options.session)) {}

// The writer thread uses this object's members, so it is stopped before they go away. The error
// from Close has nowhere to go here.
BridgeSampleProvider::~BridgeSampleProvider() {
  (void)Close();
  if (writer_.joinable()) writer_.detach();  // only when the writer itself let go of the provider
}

// A provider with an encoder stays in pull mode, because the video writer loop passes units on and
// does not encode.
bool BridgeSampleProvider::UseRealtimeVideoWriter() const {
  return video_ && !videoEncoder_ && expectedFormat_ == "video/h264";
}

bool BridgeSampleProvider::UseRealtimeAudioWriter() const {
  return kind_ == kKindAudio && expectedFormat_ == "audio/opus";
}

void BridgeSampleProvider::StartRealtimeVideoWriter(std::shared_ptr<room::LocalTrack> track) {
  StartWriter(WriterKind::kVideo, std::move(track));
}

void BridgeSampleProvider::StartRealtimeAudioWriter(std::shared_ptr<room::LocalTrack> track) {
  StartWriter(WriterKind::kAudio, std::move(track));
}

// Starts at most one writer at a time; a null track, a closed provider or a running writer makes
// the call do nothing.
void BridgeSampleProvider::StartWriter(WriterKind which, std::shared_ptr<room::LocalTrack> track) {
  if (!track) return;
  std::lock_guard lock(mu_);
  if (closed_ || writerRunning_) return;
  // Assigning to a std::thread that is still joinable would end the process. Joining under mu_
  // cannot deadlock here: the old loop clears writerRunning_ under mu_ as its last step and does
  // not need the lock again.
  if (writer_.joinable()) writer_.join();  // an earlier writer that has ended
  writerRunning_ = true;
  writerStop_ = false;
  nanoseconds tick = fallbackDuration_;
  if (which == WriterKind::kVideo) {
    if (tick <= nanoseconds::zero()) tick = kDefaultVideoTick;
    // The context hangs on no caller's context, so the stored cancel function is what ends it;
    // Close calls it.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    writeCancel_ = std::move(cancel);
    // The thread holds its own reference to the track but just a plain pointer to the provider,
    // which is why Close has to wait for it. The tick is copied, so later session changes do not
    // reach a running writer.
    writer_ = std::thread([this, track, tick, ctx = ctx] { VideoWriterLoop(*track, tick, ctx); });
  } else {
    if (tick <= nanoseconds::zero()) tick = kDefaultAudioTick;
    writer_ = std::thread([this, track, tick] { AudioWriterLoop(*track, tick); });
  }
}

bool BridgeSampleProvider::WaitTick(Steady::time_point until) {
  std::unique_lock lock(mu_);
  // The predicate covers early wake-ups and a stop set before the wait began. The flag is read
  // again under the lock, so a stop that falls together with the deadline wins.
  cond_.wait_until(lock, until, [&] { return writerStop_; });
  return !writerStop_;
}

// Moves the cursor past a sample, published or not, so the next request asks for something newer.
// Work out the duration before calling this: afterwards the sample would be measured against
// itself.
void BridgeSampleProvider::MarkTaken(const NativeMediaSample& sample) {
  lastSequence_ = sample.sequence;
  lastObservedAt_ = sample.observedAt;
  lastTimestampNs_ = sample.timestamp;
}

// For callers that do not hold mu_. The mutex is not recursive, so code already holding it must
// use RecordPublishedLocked.
void BridgeSampleProvider::RecordPublishedSample() {
  std::lock_guard lock(mu_);
  RecordPublishedLocked();
}

void BridgeSampleProvider::RecordPublishedLocked() {
  publishedSamples_++;
  lastPublishedAt_ = base::FormatRfc3339NanoUtc(clock_.Now());
  if (video_ && capturelog::FirstOrEveryNth(publishedSamples_, 1, 120)) {
    log_.Logf("helper runtime video samples published={} lastPublishedAt={}", publishedSamples_, lastPublishedAt_);
  }
}

int64_t BridgeSampleProvider::PublishedSamplesSnapshot() {
  std::lock_guard lock(mu_);
  return publishedSamples_;
}

// Returns a copy made under the lock; it is empty until something has been published.
std::string BridgeSampleProvider::LastPublishedAtSnapshot() {
  std::lock_guard lock(mu_);
  return lastPublishedAt_;
}

nanoseconds BridgeSampleProvider::FallbackDurationForTesting() {
  std::lock_guard lock(mu_);
  return fallbackDuration_;
}

// For audio this just stores the session. A running video writer keeps the tick it started with:
// going from 30 to 15 frames a second sets fallbackDuration_ to 66,666,666 ns while the writer
// still falls back to 33,333,333.
void BridgeSampleProvider::UpdateSession(const Session& session) {
  std::lock_guard lock(mu_);
  session_ = session;
  if (!video_) return;
  fallbackDuration_ = VideoFallbackDuration(session.targetFrameRate);
  // Close leaves videoEncoder_ set, so encoderClosed_ is what keeps later calls away from a closed
  // encoder.
  if (videoEncoder_ && !encoderClosed_) (void)videoEncoder_->Reconfigure(session);
}

void BridgeSampleProvider::RequestKeyFrame() {
  std::lock_guard lock(mu_);
  if (videoEncoder_ && !encoderClosed_) videoEncoder_->ForceKeyFrame();
}

// Sets the stop state and takes the thread out under mu_, then waits for it with the lock
// released, as the loops need mu_ to finish. A pull already waiting on the bridge is not woken
// here; its own context governs that wait. The result is the encoder's close error, if any.
base::Error BridgeSampleProvider::Close() {
  std::thread writer;
  base::Error closed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    writerStop_ = true;
    // The two writers sleep in different places: the cancel ends the video writer's wait on the
    // bridge, the notify ends the audio writer's wait for its tick.
    if (writeCancel_) writeCancel_();
    cond_.notify_all();
    writer = std::move(writer_);
    if (videoEncoder_ && !encoderClosed_) {
      encoderClosed_ = true;
      closed = videoEncoder_->Close();
    }
  }
  if (writer.joinable()) {
    // A thread that joins itself gets an error from the standard library, so a Close made on the
    // writer lets it run out by itself.
    if (writer.get_id() == std::this_thread::get_id()) {
      writer.detach();
    } else {
      writer.join();
    }
  }
  return closed;
}

// Loops until a sample is fit to return. Each path that passes a sample over moves the cursor
// first; otherwise the next round would ask from the same position again.
base::Result<room::ProvidedSample> BridgeSampleProvider::NextSample(const base::Context& ctx) {
  const char* marker = video_ ? "WINDOWS-MF-H264-PROD-MARKER-4" : "WINDOWS-AUDIO-PROD-MARKER-4";
  for (;;) {
    SoftwareVideoEncoder* encoder = nullptr;
    uint64_t after = 0;
    nanoseconds fallback;
    {
      std::lock_guard lock(mu_);
      if (closed_) return room::ErrEndOfStream();
      // Recomputed on each round, so a video pull follows the session's frame rate and not the
      // duration given at construction.
      if (video_) fallbackDuration_ = VideoFallbackDuration(session_.targetFrameRate);
      fallback = fallbackDuration_;
      encoder = encoderClosed_ ? nullptr : videoEncoder_.get();
      after = lastSequence_;
      log_.Logf("{} track-write-start handle={} kind={} expectedFormat={} lastTimestampNs={}", marker, handle_, kind_,
                expectedFormat_, lastTimestampNs_);
    }
    // Taken before the wait, so waitMs is the time spent waiting for the sample, and the later
    // elapsedMs covers that wait plus the work done here.
    const auto start = Steady::now();
    auto next = bridge_->NextSample(ctx, handle_, kind_, after);
    if (!next.ok()) {
      if (IsCancel(next.error())) return room::ErrEndOfStream();
      return next.error();
    }
    NativeMediaSample& sample = *next;
    const int depth = bridge_->QueueDepth(handle_, kind_);
    log_.Logf("{} packetizer-start handle={} kind={} bytes={} queueDepth={} waitMs={} format={}", marker, handle_, kind_,
              sample.byteLength, depth, MsSince(start), sample.format);
    const std::string format = CanonicalSampleFormat(sample.format);

    auto endLines = [&](size_t bytes, const std::string& fmt) {
      int64_t elapsed = MsSince(start);
      log_.Logf("{} packetizer-end handle={} kind={} bytes={} queueDepth={} format={}", marker, handle_, kind_, bytes,
                depth, fmt);
      log_.Logf("{} transport-send-start handle={} kind={} bytes={} format={}", marker, handle_, kind_, bytes, fmt);
      log_.Logf("{} transport-send-end handle={} kind={} bytes={} format={} elapsedMs={}", marker, handle_, kind_,
                bytes, fmt, elapsed);
      log_.Logf("{} track-write-end handle={} kind={} bytes={} format={} elapsedMs={}", marker, handle_, kind_, bytes,
                fmt, elapsed);
    };

    // With an encoder, raw frames are checked against rawVideoFormats_, and expectedFormat_ plays
    // no part.
    if (encoder != nullptr) {
      nanoseconds duration;
      {
        std::lock_guard lock(mu_);
        if (std::find(rawVideoFormats_.begin(), rawVideoFormats_.end(), format) == rawVideoFormats_.end()) {
          MarkTaken(sample);
          continue;
        }
        duration = SampleDurationForBridgeSample(lastTimestampNs_, lastObservedAt_, fallback, sample);
        MarkTaken(sample);
      }
      // Just a log line; the frame is encoded all the same.
      if (RawVideoSampleLooksBlack(sample)) {
        log_.Logf("helper runtime raw video sample looks black format={} size={}x{} stride={} bytes={}", sample.format,
                  sample.width, sample.height, sample.stride, sample.byteLength);
      }
      auto encoded = encoder->Encode(sample, sample.width, sample.height);
      if (!encoded.ok()) {
        // One bad frame (such as a short one) must not end the track: skip it.
        log_.Logf("helper runtime video sample skipped: encode failed format={} size={}x{} stride={} bytes={} err={}",
                  sample.format, sample.width, sample.height, sample.stride, sample.byteLength,
                  base::Quote(encoded.error().message()));
        // The cursor is already past this frame, so the next one is timed from it: with frames at
        // 1.000, 1.033 and 1.066 s and the middle one failing, the last still plays for 33 ms.
        continue;
      }
      if (encoded->empty()) {
        log_.Logf("helper runtime encoder returned empty sample format={} size={}x{}", sample.format, sample.width,
                  sample.height);
        continue;
      }
      RecordPublishedSample();
      // The size has to be read before the next statement moves the buffer out.
      endLines(encoded->size(), sample.format);
      return room::ProvidedSample{std::make_shared<const std::vector<uint8_t>>(std::move(*encoded)), duration};
    }

    room::SharedBytes data = sample.payload;
    if (!expectedFormat_.empty() && format != expectedFormat_) {
      std::lock_guard lock(mu_);
      MarkTaken(sample);
      continue;
    }
    if (video_ && format == "video/h264") {
      auto normalized = h264::NormalizeH264Bitstream(ViewOf(sample), h264::H264Form::kUnknown);
      if (normalized.bytes.view().empty()) {
        log_.Logf("helper runtime video sample dropped: empty h264 payload size={}x{}", sample.width, sample.height);
        std::lock_guard lock(mu_);
        MarkTaken(sample);
        continue;
      }
      const auto& sum = normalized.summary;
      // Read before the bytes are moved away on the next line; the summary is a separate member
      // and stays usable for the log.
      size_t bytes = normalized.bytes.view().size();
      data = SharedOf(std::move(normalized.bytes), sample.payload);
      std::lock_guard lock(mu_);
      if (!firstSampleSent_) {
        log_.Logf("helper runtime first video sample published codec={} format={} bytes={} size={}x{} annexb={} "
                  "avcc={} nalus={} sps={} pps={} idr={} aud={}",
                  "video/H264", sample.format, bytes, sample.width, sample.height, sum.annexB, sum.avcc,
                  sum.nalUnits, sum.hasSPS, sum.hasPPS, sum.hasIDR, sum.hasAUD);
        firstSampleSent_ = true;
      }
    }
    const size_t bytes = data ? data->size() : 0;
    // Opus plays for the fallback duration whatever its timestamps say, and is the one kind
    // returned with an audio level.
    if (!video_ && format == "audio/opus") {
      {
        std::lock_guard lock(mu_);
        MarkTaken(sample);
        if (!firstSampleSent_) {
          log_.Logf("stage 10: first audio sample published codec={} format={} bytes={}", "audio/opus", sample.format,
                    bytes);
          firstSampleSent_ = true;
        }
        RecordPublishedLocked();
      }
      endLines(bytes, sample.format);
      return room::ProvidedSample{data, fallback, LevelOf(sample)};
    }
    nanoseconds duration;
    {
      std::lock_guard lock(mu_);
      // Reached by video that needs no encoder, and by audio other than Opus when no format is
      // expected.
      duration = SampleDurationForBridgeSample(lastTimestampNs_, lastObservedAt_, fallback, sample);
      MarkTaken(sample);
      RecordPublishedLocked();
    }
    endLines(bytes, sample.format);
    return room::ProvidedSample{data, duration};
  }
}

// Each unit is written the moment the bridge has it, every unit in turn: a
// writer that took only the newest (or slept on a ticker of its own) would,
// whenever two units came close together (a late hand-over upstream), skip a
// delta unit that later units refer to (a broken picture until the next key
// frame). The bridge keeps a short backlog of encoded units for this; units
// that left it before the writer took them are counted as skipped.
void BridgeSampleProvider::VideoWriterLoop(room::LocalTrack& track, nanoseconds tick, const base::Context& ctx) {
  for (;;) {
    uint64_t after;
    {
      std::lock_guard lock(mu_);
      if (writerStop_) break;
      after = lastSequence_;
    }
    bool skipped = false;
    auto sample = bridge_->NextSample(ctx, handle_, kind_, after, mediabridge::TakeOrder::kInTurn, &skipped);
    if (!sample.ok()) break;  // the writer was stopped
    // Counts the times a gap was met, not the units lost: one gap of five units adds one.
    if (skipped) {
      std::lock_guard lock(mu_);
      skippedSamples_++;
    }
    if (CanonicalSampleFormat(sample->format) != expectedFormat_) {
      std::lock_guard lock(mu_);
      MarkTaken(*sample);
      continue;
    }
    auto normalized = h264::NormalizeH264Bitstream(ViewOf(*sample), h264::H264Form::kUnknown);
    if (normalized.bytes.view().empty()) {
      {
        std::lock_guard lock(mu_);
        MarkTaken(*sample);
      }
      log_.Logf("VIDEO-REALTIME-MARKER stale-drop handle={} reason=empty-normalized-payload format={}", handle_,
                sample->format);
      continue;
    }
    nanoseconds duration;
    int64_t publishedBefore;
    {
      std::lock_guard lock(mu_);
      // The cursor moves before the write, so a unit the track refuses is not tried again. The
      // fallback is the writer's fixed tick, not fallbackDuration_.
      duration = SampleDurationForBridgeSample(lastTimestampNs_, lastObservedAt_, tick, *sample);
      MarkTaken(*sample);
      publishedBefore = publishedSamples_;
      if (!firstSampleSent_) {
        const auto& sum = normalized.summary;
        log_.Logf("helper runtime first video sample published codec={} format={} bytes={} size={}x{} annexb={} "
                  "avcc={} nalus={} sps={} pps={} idr={} aud={}",
                  "video/H264", sample->format, normalized.bytes.view().size(), sample->width, sample->height,
                  sum.annexB, sum.avcc, sum.nalUnits, sum.hasSPS, sum.hasPPS, sum.hasIDR, sum.hasAUD);
        firstSampleSent_ = true;
      }
    }
    const auto view = normalized.bytes.view();
    // True at counts 0, 1, 2, 30, 60 and so on. A refused write leaves the count alone, so the
    // following unit is logged under the same test.
    const bool logged = publishedBefore < 3 || publishedBefore % 30 == 0;
    if (logged) {
      int depth = bridge_->QueueDepth(handle_, kind_);
      if (depth > 0) log_.Logf("DOWNSTREAM-VIDEO-MARKER queue-depth handle={} depth={}", handle_, depth);
      log_.Logf("DOWNSTREAM-VIDEO-MARKER write-start handle={} bytes={}", handle_, view.size());
      log_.Logf("DOWNSTREAM-VIDEO-MARKER send-start handle={} bytes={}", handle_, view.size());
    }
    const int64_t produced = bridge_->StatsSnapshot(handle_).observedVideoFrames;
    const auto start = Steady::now();
    if (auto err = track.WriteSample({view, duration})) {
      log_.Logf("DOWNSTREAM-VIDEO-MARKER stale-drop handle={} reason=write-sample-failed err={}", handle_,
                err.message());
      continue;
    }
    const int64_t elapsed = MsSince(start);
    // A write of 50 ms or more is logged even when its start was not.
    if (logged || elapsed > 49) {
      log_.Logf("DOWNSTREAM-VIDEO-MARKER send-end handle={} elapsedMs={} bytes={}", handle_, elapsed, view.size());
      log_.Logf("DOWNSTREAM-VIDEO-MARKER write-end handle={} elapsedMs={} bytes={}", handle_, elapsed, view.size());
    }
    int64_t pushed;
    {
      std::lock_guard lock(mu_);
      RecordPublishedLocked();
      pushed = publishedSamples_;
    }
    if (capturelog::FirstOrEveryNth(pushed, 3, 30)) {
      int64_t skippedRuns;
      {
        std::lock_guard lock(mu_);
        skippedRuns = skippedSamples_;
      }
      // The clamp keeps the difference from going below zero, as produced was read before the
      // write and pushed after it. With 100 produced and 97 pushed, dropped is 3.
      log_.Logf("DOWNSTREAM-VIDEO-MARKER publish-health handle={} produced={} pushed={} dropped={} skippedRuns={}",
                handle_, produced, pushed, std::max<int64_t>(0, produced - pushed), skippedRuns);
      if (pushed >= 2) log_.Logf("VIDEO-REALTIME-MARKER effective-fps handle={} pushed={}", handle_, pushed);
    }
  }
  // Clearing writerRunning_ under mu_ lets StartWriter join this thread and start another one.
  std::lock_guard lock(mu_);
  writerRunning_ = false;
  writeCancel_ = nullptr;
}

void BridgeSampleProvider::AudioWriterLoop(room::LocalTrack& track, nanoseconds tick) {
  int64_t dropped = 0;
  // Wake-ups follow fixed deadlines instead of sleeping a tick after each write, so the time a
  // write takes does not add up as drift.
  auto next = Steady::now() + tick;
  while (WaitTick(next)) {
    next += tick;
    // Missed ticks are passed over, not made up: with a 20 ms tick, a deadline at 40 and a wake-up
    // at 95, next goes 60, 80, 100 and one packet is written. This needs a positive tick, which
    // StartWriter provides.
    for (auto now = Steady::now(); next <= now;) next += tick;

    const int depth = bridge_->QueueDepth(handle_, kind_);
    if (depth > 1) {
      // At most one packet is written per tick, so a depth of 5 adds 4 to the count.
      dropped += depth - 1;
      log_.Logf("DOWNSTREAM-AUDIO-MARKER drop handle={} dropped={}", handle_, dropped);
    }
    uint64_t after;
    {
      std::lock_guard lock(mu_);
      after = lastSequence_;
    }
    // Does not wait: with nothing newer than the cursor, this tick writes nothing.
    auto sample = bridge_->NextSampleSnapshot(handle_, kind_, after);
    if (!sample) continue;
    int64_t publishedBefore;
    {
      std::lock_guard lock(mu_);
      MarkTaken(*sample);
      publishedBefore = publishedSamples_;
    }
    if (CanonicalSampleFormat(sample->format) != expectedFormat_) continue;
    const h264::ByteView view = ViewOf(*sample);
    // True whenever packets were queued up, and otherwise at counts 0, 1, 2, 50, 100 and so on.
    const bool logged = depth > 1 || publishedBefore < 3 || publishedBefore % 50 == 0;
    if (logged) {
      log_.Logf("DOWNSTREAM-AUDIO-MARKER queue-depth handle={} depth={}", handle_, depth);
      log_.Logf("DOWNSTREAM-AUDIO-MARKER publish-start handle={} bytes={}", handle_, view.size());
    }
    const auto start = Steady::now();
    // Each packet plays for exactly one tick, so its timestamp is not consulted.
    if (auto err = track.WriteSample({view, tick, LevelOf(*sample)})) {
      log_.Logf("DOWNSTREAM-AUDIO-MARKER drop handle={} reason=write-sample-failed err={}", handle_, err.message());
      continue;
    }
    const int64_t elapsed = MsSince(start);
    if (logged || elapsed >= 50) {
      log_.Logf("DOWNSTREAM-AUDIO-MARKER publish-end handle={} elapsedMs={} bytes={}", handle_, elapsed, view.size());
    }
    int64_t pushed;
    {
      std::lock_guard lock(mu_);
      RecordPublishedLocked();
      pushed = publishedSamples_;
    }
    if (capturelog::FirstOrEveryNth(pushed, 3, 50)) {
      log_.Logf("DOWNSTREAM-AUDIO-MARKER worker-health handle={} pushed={} dropped={} queueDepth={}", handle_, pushed,
                dropped, depth);
    }
  }
  std::lock_guard lock(mu_);
  writerRunning_ = false;
}

}  // namespace velmora::capture::sampleprovider
