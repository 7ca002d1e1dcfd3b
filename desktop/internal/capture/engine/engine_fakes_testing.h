// Scriptable fakes of the engine's platform layers for unit tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/capture/engine/platform.h"

namespace velmora::capture::engine::testing {

// The defaults describe a cooperative encoder: H.264 out, NV12 in, not asynchronous, every
// scripted result kSOk. A test changes just the answers it cares about. The script is copied into
// each transform, so a change made after activation has no effect on a transform that already
// exists.
struct FakeTransformScript {
  std::vector<MediaType> outputTypes{MediaType{.subtype = Subtype::kH264}};
  std::vector<MediaType> inputTypes{MediaType{.subtype = Subtype::kNV12}};
  Hr attributes = kSOk;
  uint32_t async = 0;
  bool codecSettings = true;
  Hr gopResult = kSOk;
  Hr setOutput = kSOk;
  Hr setInput = kSOk;
  // Inputs before the first output (need-more-input until then).
  int latency = 0;
};

// Gives one small Annex-B unit per input: the first (and every forced one)
// an IDR with parameter sets, the others a non-IDR slice.
class FakeTransform : public EncoderTransform {
 public:
  explicit FakeTransform(FakeTransformScript script) : script_(std::move(script)) {}

  Hr GetAttributes(TransformAttributes* out) override {
    out->async = script_.async;
    return script_.attributes;
  }
  Hr UnlockAsync() override { return kSOk; }
  // Walks the scripted list by index: with the default single entry, index 0 gives H.264 and index
  // 1 ends the enumeration. An empty list ends it at the first call, which plays an encoder that
  // offers no type.
  Hr GetOutputAvailableType(uint32_t i, MediaType* out) override {
    if (i >= script_.outputTypes.size()) return kMFENoMoreTypes;
    *out = script_.outputTypes[i];
    return kSOk;
  }
  // The type is recorded before the scripted result is returned, so a test can see what was asked
  // for even when the script refuses it. SetInputType and SetGopSize do the same.
  Hr SetOutputType(const MediaType& t) override {
    output = t;
    return script_.setOutput;
  }
  Hr GetInputAvailableType(uint32_t i, MediaType* out) override {
    if (i >= script_.inputTypes.size()) return kMFENoMoreTypes;
    *out = script_.inputTypes[i];
    return kSOk;
  }
  Hr SetInputType(const MediaType& t) override {
    input = t;
    return script_.setInput;
  }
  bool HasCodecSettings() override { return script_.codecSettings; }
  Hr SetGopSize(uint32_t frames) override {
    gop = frames;
    return script_.gopResult;
  }
  // Sets a flag for a later input rather than making a unit. Two calls before that input raise the
  // count to 2 but leave a single flag set.
  Hr ForceKeyFrame() override {
    std::lock_guard lock(mu_);
    forced++;
    forceNext_ = true;
    return kSOk;
  }
  Hr ProcessMessage(TransformMessage) override { return kSOk; }
  // Has to agree with ProcessOutput, which points the caller at a buffer of its own instead of
  // filling one the caller supplies.
  Hr GetOutputStreamInfo(OutputStreamInfo* out) override {
    out->flags = kOutputProvidesSamples;
    return kSOk;
  }
  Hr ProcessInput(const uint8_t*, size_t size, int64_t sampleTime, int64_t duration) override {
    std::lock_guard lock(mu_);
    inputSizes.push_back(size);
    sampleTimes.push_back(sampleTime);
    durations.push_back(duration);
    // Held-back inputs are recorded but produce no unit. With latency 2, inputs 1 and 2 return
    // here and input 3 makes the first unit, still an IDR because produced_ is 0. A key-frame
    // request made meanwhile survives, since the flag is cleared further down.
    if (int(inputSizes.size()) <= script_.latency) return kSOk;
    const bool key = pending_.empty() && (produced_ == 0 || forceNext_);
    forceNext_ = false;
    // The low five bits of the byte after each start code are the NAL type: 0x67 is 7 (SPS), 0x68
    // is 8 (PPS), 0x65 is 5 (IDR slice), 0x41 is 1 (non-IDR slice). The last byte is the unit's
    // running number modulo 256, so units can be told apart.
    std::vector<uint8_t> unit = key ? std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1,
                                                           0x65, 0x88, uint8_t(produced_)}
                                    : std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x9a, uint8_t(produced_)};
    pending_.push_back(std::move(unit));
    ++produced_;
    return kSOk;
  }
  Hr ProcessOutput(EncodedOutput* out) override {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return kMFETransformNeedMoreInput;
    // The unit moves into a member so that the pointer handed out stays valid after the queue
    // entry is popped. It holds until the next call that delivers a unit, or until the transform
    // is destroyed.
    current_ = std::move(pending_.front());
    pending_.pop_front();
    out->data = current_.data();
    out->size = current_.size();
    return kSOk;
  }

  MediaType output, input;
  uint32_t gop = 0;
  // Guards the force count and the input records below as well as the private queue. A test that
  // reads them while a session is running should hold it. The types and the GOP size are written
  // without it.
  std::mutex mu_;
  int forced = 0;
  std::vector<size_t> inputSizes;
  std::vector<int64_t> sampleTimes, durations;

 private:
  FakeTransformScript script_;
  bool forceNext_ = false;
  int produced_ = 0;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<uint8_t> current_;
};

class FakeActivation : public EncoderActivation {
 public:
  FakeActivation(std::string name, FakeTransformScript script, FakeTransform** made = nullptr)
      : name_(std::move(name)), script_(std::move(script)), made_(made) {}
  std::string FriendlyName() const override { return name_; }
  Hr Activate(std::unique_ptr<EncoderTransform>* out) override {
    auto t = std::make_unique<FakeTransform>(script_);
    // Lends the test a raw pointer while the caller gets ownership. It dangles once the caller
    // destroys the transform, and a later activation overwrites it.
    if (made_ != nullptr) *made_ = t.get();
    *out = std::move(t);
    return kSOk;
  }

 private:
  std::string name_;
  FakeTransformScript script_;
  FakeTransform** made_;
};

// Grabs from a picture held by the test, or fails with its detail.
class FakeGrabber : public ScreenGrabber {
 public:
  // Shared by the test and every grabber opened on it, so it must outlive them. Fields other than
  // the atomic counter are to be changed under mu.
  struct Source {
    std::mutex mu;
    int width = 64;
    int height = 48;
    bool gone = false;
    std::atomic<int> grabs{0};
    std::vector<uint8_t> pixels;
    // The next grab takes this long (a display server that answers late).
    std::chrono::milliseconds stallNext{0};
  };
  explicit FakeGrabber(Source& source) : source_(source) {}
  Hr Grab(GrabbedFrame* out) override {
    std::lock_guard lock(source_.mu);
    if (source_.stallNext.count() > 0) {
      // The exchange resets the delay, so one grab stalls and the following ones run at full
      // speed. The sleep happens with mu held, so a test that locks it waits too.
      std::this_thread::sleep_for(std::exchange(source_.stallNext, std::chrono::milliseconds(0)));
    }
    source_.grabs++;
    if (source_.gone) return Hr(kEFail, "window is gone");
    frame_.assign(size_t(source_.width) * size_t(source_.height) * 4, 0x80);
    // The test's picture is used only if it is exactly width x height x 4 bytes, 12288 for the
    // default 64x48. Any other size, including none, leaves the uniform 0x80 fill.
    if (source_.pixels.size() == frame_.size()) frame_ = source_.pixels;
    *out = GrabbedFrame{frame_.data(), source_.width, source_.height, source_.width * 4};
    return kSOk;
  }

 private:
  Source& source_;
  std::vector<uint8_t> frame_;
};

struct FakeLoopbackScript {
  AudioFormat mix;
  Hr select = kSOk;
  Hr supported = kSOk;  // kSOk: the desired format
  Hr init = kSOk;
  // Packets handed out one per wake-up, then timeouts.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint32_t> packetFlags;
  uint64_t overflowsPerPacket = 0;
};

class FakeLoopback : public LoopbackDevice {
 public:
  explicit FakeLoopback(const FakeLoopbackScript& script) : script_(script) {}
  Hr SelectDefaultDevice(std::string* name) override {
    *name = "fake.monitor";
    return script_.select;
  }
  Hr GetMixFormat(AudioFormat* out) override {
    *out = script_.mix;
    return kSOk;
  }
  Hr IsFormatSupported(const AudioFormat&, AudioFormat*, bool* hasClosest) override {
    *hasClosest = false;
    return script_.supported;
  }
  Hr Initialize(const AudioFormat& f, int64_t) override {
    format_ = f;
    return script_.init;
  }
  Hr Start() override { return kSOk; }
  // Signals at once while packets remain, so scripted audio is not paced in real time. Afterwards
  // it sleeps out the full timeout, which keeps a polling caller from spinning.
  WaitResult Wait(int timeoutMs) override {
    if (next_ < script_.packets.size()) return WaitResult::kSignalled;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return WaitResult::kTimeout;
  }
  Hr GetNextPacketSize(uint32_t* frames) override {
    *frames = (next_ < script_.packets.size() && !taken_) ? FramesOf(next_) : 0;
    return kSOk;
  }
  // Valid only while a packet remains, as the index is not checked here. The data points into this
  // object's own script copy, and taken_ makes GetNextPacketSize answer 0 until ReleaseBuffer
  // moves on.
  Hr GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) override {
    const auto& p = script_.packets[next_];
    *data = p.data();
    *frames = FramesOf(next_);
    *flags = next_ < script_.packetFlags.size() ? script_.packetFlags[next_] : 0;
    taken_ = true;
    return kSOk;
  }
  Hr ReleaseBuffer(uint32_t) override {
    ++next_;
    taken_ = false;
    return kSOk;
  }
  uint64_t TakeOverflows() override { return next_ < script_.packets.size() ? script_.overflowsPerPacket : 0; }
  void Stop() override {}

 private:
  uint32_t FramesOf(size_t i) const {
    // Falls back to 8 bytes a frame when the format has no block size. A packet of 3840 bytes is
    // then 480 frames; a trailing partial frame is dropped.
    const uint32_t block = format_.blockAlign != 0 ? format_.blockAlign : 8;
    return uint32_t(script_.packets[i].size() / block);
  }
  FakeLoopbackScript script_;
  AudioFormat format_;
  size_t next_ = 0;
  bool taken_ = false;
};

// A display that draws numbered pictures on its own clock, and tells when it
// has: picture 0 is on it at the first grab, picture k (k >= 1) from `period`
// x k + offsets[k % offsets.size()] after that (each offset under half a
// period). Each grab notes the picture it saw.
class DrawingGrabber : public ScreenGrabber {
 public:
  using Clock = std::chrono::steady_clock;
  struct Display {
    std::chrono::nanoseconds period{33333333};
    std::vector<std::chrono::nanoseconds> offsets{std::chrono::nanoseconds(0)};
    std::mutex mu;
    std::vector<int> seen;
  };
  explicit DrawingGrabber(Display& display) : display_(display) {}
  Hr Grab(GrabbedFrame* out) override {
    const auto now = Clock::now();
    std::lock_guard lock(display_.mu);
    if (!started_) {
      started_ = true;
      epoch_ = now;
    }
    // Pictures drawn and replaced between two grabs are skipped, so gaps in the seen list show
    // what the caller missed.
    last_ = DrawnBy(now);
    display_.seen.push_back(last_);
    frame_.assign(64 * 48 * 4, uint8_t(last_));
    *out = GrabbedFrame{frame_.data(), 64, 48, 64 * 4};
    return kSOk;
  }
  bool TracksChanges() const override { return true; }
  bool WaitForChange(Clock::time_point until) override {
    Clock::time_point next;
    {
      std::lock_guard lock(display_.mu);
      // Before the first grab there is no epoch to wait against, so it returns at once and lets
      // the caller grab. It also returns at once when a newer picture is already up.
      if (!started_ || DrawnBy(Clock::now()) > last_) return true;
      next = DrawnAt(last_ + 1);
    }
    // Sleeps outside the lock so the test can read the display meanwhile. If the deadline comes
    // before the next picture, the result is false.
    std::this_thread::sleep_until(std::min(next, until));
    return next <= until;
  }

 private:
  Clock::time_point DrawnAt(int k) const {
    if (k == 0) return epoch_;
    return epoch_ + display_.period * k + display_.offsets[size_t(k) % display_.offsets.size()];
  }
  // Counts up from 0, which relies on draw times rising with k; that is why offsets stay under
  // half a period. With offsets of 0 and 10 ms, pictures 1, 2 and 3 come at about 43, 67 and 110
  // ms, so 70 ms gives 2.
  int DrawnBy(Clock::time_point t) const {
    int k = 0;
    while (DrawnAt(k + 1) <= t) ++k;
    return k;
  }

  Display& display_;
  bool started_ = false;
  Clock::time_point epoch_;
  int last_ = -1;
  std::vector<uint8_t> frame_;
};

class FakePlatform : public Platform {
 public:
  // Factories rather than objects, because each enumeration hands ownership of fresh activations
  // to its caller.
  std::vector<std::function<std::unique_ptr<EncoderActivation>()>> hardware, software;
  FakeGrabber::Source source;
  // When set, grabs come from this drawing display instead of `source`.
  DrawingGrabber::Display* drawing = nullptr;
  FakeLoopbackScript loopback;
  bool hasLoopback = true;

  EncoderEnumeration EnumerateH264Encoders(bool hw) override {
    EncoderEnumeration e;
    for (auto& make : hw ? hardware : software) e.entries.push_back(make());
    return e;
  }
  // Ignores the window and display asked for. The grabber keeps a reference to the source or
  // drawing display, which must outlive it.
  std::unique_ptr<ScreenGrabber> OpenGrabber(uintptr_t, int32_t) override {
    if (drawing != nullptr) return std::make_unique<DrawingGrabber>(*drawing);
    return std::make_unique<FakeGrabber>(source);
  }
  std::unique_ptr<LoopbackDevice> OpenLoopback() override {
    if (!hasLoopback) return nullptr;
    // The device copies the script, so each opened one replays the packets from the first, and
    // later edits reach only devices opened afterwards.
    return std::make_unique<FakeLoopback>(loopback);
  }
};

}  // namespace velmora::capture::engine::testing
