// System-audio loopback from PulseAudio: a record stream on the monitor source
// of the default sink, in the sink's own format and channels (front pair
// first), driven by a mainloop on the capture thread. Every wait is bounded,
// so a stop is never held up, and the server's overflow notices count as real
// gaps of the capture.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <string>

#include "internal/capture/engine/platform.h"
#include "internal/capture/engine/platform_linux.h"

namespace velmora::capture::engine {
namespace {

// Limit for each connect or operation wait. IterateUntil checks it between mainloop rounds that
// poll for up to 50 ms, so a wait can run slightly over.
constexpr auto kConnectTimeout = std::chrono::seconds(3);

// Calls build on each other: SelectDefaultDevice connects and fills monitor_, spec_ and map_,
// Initialize opens the stream from them, Start uncorks it, then Wait, GetBuffer and ReleaseBuffer
// repeat until Stop. PulseAudio callbacks run only while this class dispatches the mainloop, on
// the calling thread, so the fields they set need no lock.
class PulseLoopback : public LoopbackDevice {
 public:
  ~PulseLoopback() override { Stop(); }

  Hr SelectDefaultDevice(std::string* name) override {
    mainloop_ = pa_mainloop_new();
    if (mainloop_ == nullptr) return Hr(kEOutOfMemory, "pulseaudio mainloop");
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "Velmora capture");
    if (context_ == nullptr) return Hr(kEOutOfMemory, "pulseaudio context");
    // NOAUTOSPAWN makes a missing server an error here instead of starting one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return ContextError("connect");
    if (!IterateUntil([this] {
          // The wait ends on success and on failure alike, so the state is read again afterwards
          // to tell which it was.
          auto st = pa_context_get_state(context_);
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        }) ||
        pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return ContextError("connect");
    }
    // The default sink, then its monitor and sample format.
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* me = static_cast<PulseLoopback*>(self);
          // The info struct is valid only during the callback, so the name is copied.
          if (info != nullptr && info->default_sink_name != nullptr) me->sink_ = info->default_sink_name;
          me->flag_ = true;
        },
        this);
    // Clearing after the request is sent is early enough: the reply callback cannot run before
    // Await dispatches the mainloop.
    flag_ = false;
    if (!Await(op)) return ContextError("server info");
    if (sink_.empty()) return Hr(kAudClientEDeviceInvalidated, "no default sink");
    op = pa_context_get_sink_info_by_name(
        context_, sink_.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          auto* me = static_cast<PulseLoopback*>(self);
          // The callback comes once for the sink with eol 0 and once more to end the list, or with
          // a negative eol on error. Only that last call sets flag_, so Await does not return
          // before the fields are filled.
          if (eol != 0) {
            me->flag_ = true;
            return;
          }
          if (info != nullptr) {
            me->monitor_ = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
            me->spec_ = info->sample_spec;
            me->map_ = info->channel_map;
          }
        },
        this);
    flag_ = false;
    if (!Await(op)) return ContextError("sink info");
    if (monitor_.empty()) return Hr(kAudClientEDeviceInvalidated, "default sink " + sink_ + " has no monitor");
    *name = monitor_;
    return kSOk;
  }

  Hr GetMixFormat(AudioFormat* out) override {
    pa_sample_spec spec = spec_;
    switch (spec.format) {
      case PA_SAMPLE_FLOAT32LE:
      case PA_SAMPLE_S16LE:
      case PA_SAMPLE_S24LE:
      case PA_SAMPLE_S32LE: break;
      // Formats the sample reader has no form for are converted by the server.
      default: spec.format = PA_SAMPLE_FLOAT32LE;
    }
    if (!pa_sample_spec_valid(&spec)) return Hr(kEFail, "invalid sink sample format");
    // For 48000 Hz stereo float: 4 bytes a sample give 32 bits, blockAlign is 8 and avgBytesPerSec
    // is 384000.
    const uint16_t bits = uint16_t(pa_sample_size(&spec) * 8);
    out->tag = spec.format == PA_SAMPLE_FLOAT32LE ? kWaveFormatFloat : kWaveFormatPcm;
    out->channels = spec.channels;
    out->sampleRate = spec.rate;
    out->bitsPerSample = bits;
    out->blockAlign = uint16_t(pa_frame_size(&spec));
    out->avgBytesPerSec = uint32_t(pa_bytes_per_second(&spec));
    out->validBits = bits;
    return kSOk;
  }

  Hr IsFormatSupported(const AudioFormat& desired, AudioFormat* closest, bool* hasClosest) override {
    AudioFormat mix;
    Hr hr = GetMixFormat(&mix);
    if (!hr.ok()) return hr;
    // Only a float sink with the same channels and rate is accepted as asked. If 48000 Hz stereo
    // is desired and the sink runs 16-bit at 44100 Hz, closest becomes the 44100 Hz format with
    // kSFalse.
    if (mix.tag == kWaveFormatFloat && mix.channels == desired.channels && mix.sampleRate == desired.sampleRate) {
      *hasClosest = false;
      return kSOk;
    }
    // Captured in the sink's own format rather than converted by the server.
    *closest = mix;
    *hasClosest = true;
    return kSFalse;
  }

  Hr Initialize(const AudioFormat& format, int64_t bufferDuration100ns) override {
    pa_sample_spec spec;
    // An extensible format counts as float only through its sub-format flag; otherwise the bit
    // depth picks the integer format, with 32-bit for depths other than 16 and 24.
    const bool isFloat = format.tag == kWaveFormatFloat || (format.tag == kWaveFormatExtensible && format.floatSubformat);
    spec.format = isFloat ? PA_SAMPLE_FLOAT32LE
                  : format.bitsPerSample == 16 ? PA_SAMPLE_S16LE
                  : format.bitsPerSample == 24 ? PA_SAMPLE_S24LE
                                               : PA_SAMPLE_S32LE;
    spec.rate = format.sampleRate;
    spec.channels = uint8_t(format.channels);
    if (!pa_sample_spec_valid(&spec)) return Hr(kEInvalidArg, "invalid capture format");
    frameBytes_ = pa_frame_size(&spec);
    const pa_channel_map map = StreamChannelMap(spec.channels);
    stream_ = pa_stream_new(context_, "System audio", &spec, &map);
    if (stream_ == nullptr) return ContextError("stream");
    pa_stream_set_overflow_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseLoopback*>(self)->overflows_++; }, this);
    pa_buffer_attr attr;
    // Dividing 100-ns units by 10 gives microseconds. A duration of 2000000 is 200 ms, or 76800
    // bytes at 48000 Hz stereo float; once that much is unread, the server overflows.
    attr.maxlength = uint32_t(pa_usec_to_bytes(pa_usec_t(bufferDuration100ns / 10), &spec));
    // Asks for fragments of 10 ms, 3840 bytes in the same format; ADJUST_LATENCY lets the server
    // tune the source's latency to it.
    attr.fragsize = uint32_t(pa_usec_to_bytes(10000, &spec));
    // These three matter only for playback; the all-ones value leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED)) < 0) {
      return ContextError("record");
    }
    if (!IterateUntil([this] {
          auto st = pa_stream_get_state(stream_);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return ContextError("record");
    }
    return kSOk;
  }

  Hr Start() override {
    flag_ = false;
    pa_operation* op = pa_stream_cork(
        stream_, 0, [](pa_stream*, int, void* self) { static_cast<PulseLoopback*>(self)->flag_ = true; }, this);
    if (!Await(op)) return ContextError("start");
    return kSOk;
  }

  WaitResult Wait(int timeoutMs) override {
    if (!Healthy()) return WaitResult::kFailed;
    // Data may already be queued from an earlier dispatch; polling first could then sleep although
    // a packet is ready.
    if (pa_stream_readable_size(stream_) > 0) return WaitResult::kSignalled;
    if (pa_mainloop_prepare(mainloop_, timeoutMs * 1000) < 0 || pa_mainloop_poll(mainloop_) < 0 ||
        pa_mainloop_dispatch(mainloop_) < 0) {
      return WaitResult::kFailed;
    }
    if (!Healthy()) return WaitResult::kFailed;
    // A single mainloop round may handle events other than audio, so kTimeout can come back before
    // timeoutMs has passed.
    return pa_stream_readable_size(stream_) > 0 ? WaitResult::kSignalled : WaitResult::kTimeout;
  }

  Hr GetNextPacketSize(uint32_t* frames) override {
    if (!Healthy()) return ContextError("stream");
    const size_t n = pa_stream_readable_size(stream_);
    // PulseAudio reports failure as the largest size_t, which must be caught before the division
    // turns it into a frame count.
    if (n == size_t(-1)) return ContextError("readable size");
    *frames = uint32_t(n / frameBytes_);
    return kSOk;
  }

  Hr GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) override {
    const void* p = nullptr;
    size_t n = 0;
    if (pa_stream_peek(stream_, &p, &n) < 0) return ContextError("peek");
    // A hole has a null pointer but a nonzero size and must still be dropped to move on. An empty
    // buffer gives size 0, and dropping then is an error.
    peeked_ = n > 0;
    *data = static_cast<const uint8_t*>(p);
    *frames = uint32_t(n / frameBytes_);
    // A hole in the stream reads as silence.
    *flags = (p == nullptr && n > 0) ? kBufferSilent : 0;
    return kSOk;
  }

  Hr ReleaseBuffer(uint32_t) override {
    if (peeked_) pa_stream_drop(stream_);
    peeked_ = false;
    return kSOk;
  }

  uint64_t TakeOverflows() override {
    // Read and reset need no atomics, as the overflow callback runs only inside a mainloop
    // dispatch on this thread.
    uint64_t n = overflows_;
    overflows_ = 0;
    return n;
  }

  void Stop() override {
    // Torn down from the inside out: the stream needs the context, and the context uses the
    // mainloop's API. Each pointer is nulled, so the destructor's call after an explicit Stop does
    // nothing.
    if (stream_ != nullptr) {
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (mainloop_ != nullptr) {
      pa_mainloop_free(mainloop_);
      mainloop_ = nullptr;
    }
  }

 private:
  // The sink's own channels with its front pair first, as the downmix reads
  // channel 0 as left and 1 as right: the server then only reorders, never
  // remixes. A stream of another channel count gets the WAVE order.
  pa_channel_map StreamChannelMap(uint8_t channels) const {
    pa_channel_map map;
    // The sink's map fits only a stream with the same channel count; an invalid map, such as the
    // zeroed one before selection, is passed over too.
    if (map_.channels != channels || pa_channel_map_valid(&map_) == 0) {
      if (pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) {
        pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
      }
      return map;
    }
    map = map_;
    // Moves a position forward to slot `to` and shifts those between back by one, keeping their
    // order. Centre, left, right becomes left, centre, right after the first move and left, right,
    // centre after the second.
    auto moveTo = [&map](pa_channel_position_t position, unsigned to) {
      for (unsigned i = to; i < map.channels; ++i) {
        if (map.map[i] != position) continue;
        for (unsigned j = i; j > to; --j) map.map[j] = map.map[j - 1];
        map.map[to] = position;
        return true;
      }
      return false;
    };
    if (channels >= 2 && moveTo(PA_CHANNEL_POSITION_FRONT_LEFT, 0) && !moveTo(PA_CHANNEL_POSITION_FRONT_RIGHT, 1)) {
      map = map_;  // a left without a right: the sink's order as it is
    }
    return map;
  }

  bool Healthy() const {
    return context_ != nullptr && stream_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  Hr ContextError(const char* what) const {
    const int err = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    // A refused connection or a missing entity maps to the service-not-running code; other errors
    // become kEFail, with PulseAudio's text in the detail either way.
    const int32_t code = err == PA_ERR_CONNECTIONREFUSED || err == PA_ERR_NOENTITY ? kAudClientEServiceNotRunning
                                                                                    : kEFail;
    return Hr(code, std::string("pulseaudio ") + what + ": " + pa_strerror(err));
  }

  template <typename Done>
  bool IterateUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + kConnectTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // The 50000 is microseconds; it caps each poll so the deadline is checked even when the
      // server sends nothing.
      if (pa_mainloop_prepare(mainloop_, 50000) < 0 || pa_mainloop_poll(mainloop_) < 0 ||
          pa_mainloop_dispatch(mainloop_) < 0) {
        return false;
      }
    }
    return true;
  }

  // Takes over the caller's reference to op and releases it, on timeout too. A null op means the
  // request could not be sent.
  bool Await(pa_operation* op) {
    if (op == nullptr) return false;
    bool ok = IterateUntil([&] { return flag_ || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    // An operation that ended without setting flag_ still passes while the context is ready, so
    // SelectDefaultDevice also checks that sink_ and monitor_ were filled.
    return ok && (flag_ || pa_context_get_state(context_) == PA_CONTEXT_READY);
  }

  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string sink_, monitor_;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  // Nonzero from the start, as it is a divisor; Initialize sets the real frame size.
  size_t frameBytes_ = 8;
  bool flag_ = false;
  bool peeked_ = false;
  uint64_t overflows_ = 0;
};

}  // namespace

std::unique_ptr<LoopbackDevice> NewPulseLoopback() { return std::make_unique<PulseLoopback>(); }

}  // namespace velmora::capture::engine
