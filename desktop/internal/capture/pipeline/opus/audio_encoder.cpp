/*
 * Turns raw PCM chunks into Opus packets, keeping one encoder state per handle.
 * WindowsAudioEncoderTable::Encode converts a chunk to float, folds it to at most two channels,
 * resamples it to kSampleRate when needed, limits it and appends it to the handle's buffer, from
 * which full packets are encoded. Samples short of a packet wait for the next chunk, as do the
 * resampler's position and last frame, so a handle's chunks must arrive in order. One mutex guards
 * the states of all handles.
 */
#include "internal/capture/pipeline/opus/audio_encoder.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal/base/strings.h"

namespace velmora::capture::opus {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

base::Error LibraryError(std::string_view what, int code) {
  return base::Error::New(fmt::format("{}: {}", what, code));
}

}  // namespace

// In bits per second. Encode folds its input to one or two channels first, so there the second
// value means stereo.
int BitrateForChannels(int channels) { return channels == 1 ? 128000 : 192000; }

// opus_encoder_ctl is variadic; this wrapper and those below give each request a typed argument
// and return OPUS_OK or a negative libopus code.
int VlOpusSetBitrate(OpusEncoder* encoder, opus_int32 bitrate) {
  return opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
}
int VlOpusSetComplexity(OpusEncoder* encoder, opus_int32 complexity) {
  return opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(complexity));
}
int VlOpusSetSignalAuto(OpusEncoder* encoder) { return opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_AUTO)); }
int VlOpusSetSignalMusic(OpusEncoder* encoder) {
  return opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
}
int VlOpusSetInbandFec(OpusEncoder* encoder, opus_int32 enabled) {
  return opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(enabled));
}
int VlOpusSetPacketLossPerc(OpusEncoder* encoder, opus_int32 percent) {
  return opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(percent));
}
int VlOpusSetDtx(OpusEncoder* encoder, opus_int32 enabled) { return opus_encoder_ctl(encoder, OPUS_SET_DTX(enabled)); }
int VlOpusSetMaxBandwidthFullband(OpusEncoder* encoder) {
  return opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
}

// Gives the libopus call the EncodeFloatFn shape, which is how the table takes its encode step and
// lets another function stand in for it.
EncodeFloatFn LibraryEncodeFloat() {
  return [](OpusEncoder* encoder, const float* pcm, int frames, unsigned char* out, opus_int32 maxBytes) {
    return opus_encode_float(encoder, pcm, frames, out, maxBytes);
  };
}

// libopus accepts only 8000, 12000, 16000, 24000 or 48000 Hz and one or two channels. The first
// failed step ends the setup, so a half-configured encoder is never returned.
base::Result<OpusEncoderPtr> NewWindowsOpusEncoder(int sampleRate, int channels) {
  int code = OPUS_OK;
  OpusEncoderPtr encoder(opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_AUDIO, &code));
  if (code != OPUS_OK || !encoder) return LibraryError("opus encoder create failed", code);
  struct Setting {
    const char* failure;
    int (*apply)(OpusEncoder*, int channels);
  };
  // The lambdas capture nothing, so they convert to plain function pointers and share one
  // signature; the channel count matters only to the bitrate. With DTX off, silence is coded as
  // ordinary packets.
  static constexpr Setting kSettings[] = {
      {"opus encoder set bitrate failed", [](OpusEncoder* e, int ch) { return VlOpusSetBitrate(e, BitrateForChannels(ch)); }},
      {"opus encoder set complexity failed", [](OpusEncoder* e, int) { return VlOpusSetComplexity(e, kComplexity); }},
      {"opus encoder set signal failed", [](OpusEncoder* e, int) { return VlOpusSetSignalAuto(e); }},
      {"opus encoder set in-band fec failed", [](OpusEncoder* e, int) { return VlOpusSetInbandFec(e, 0); }},
      {"opus encoder set packet loss failed", [](OpusEncoder* e, int) { return VlOpusSetPacketLossPerc(e, 0); }},
      {"opus encoder disable dtx failed", [](OpusEncoder* e, int) { return VlOpusSetDtx(e, 0); }},
      {"opus encoder set max bandwidth failed", [](OpusEncoder* e, int) { return VlOpusSetMaxBandwidthFullband(e); }},
  };
  for (const Setting& s : kSettings) {
    if (int rc = s.apply(encoder.get(), channels); rc != OPUS_OK) return LibraryError(s.failure, rc);
  }
  return encoder;
}

PacketLevel MeasurePacketLevel(std::span<const float> samples) {
  if (samples.empty()) return {};
  double sum = 0;
  for (float x : samples) sum += double(x) * double(x);
  const double meanSquare = sum / double(samples.size());
  // Digital silence, like anything below -127 dBov, is the quietest level.
  if (meanSquare <= 0) return {};
  // Samples above full scale would give a negative value and very quiet ones more than 127;
  // clamping to 0..127 also keeps the cast to uint8_t in range.
  const double dBovDown = std::clamp(std::round(-10.0 * std::log10(meanSquare)), 0.0, 127.0);
  const auto level = static_cast<uint8_t>(dBovDown);
  return {level, level <= kVoiceLevel};
}

// Needs whole interleaved frames. The frame count must also be a duration Opus supports, otherwise
// libopus returns an error code.
base::Result<Packet> EncodeWindowsOpusFloat32(OpusEncoder* encoder, std::span<const float> samples, int channels,
                                              const EncodeFloatFn& encode) {
  if (encoder == nullptr) return base::Error::New("opus encoder is nil");
  if (samples.empty() || channels <= 0 || samples.size() % static_cast<size_t>(channels) != 0 ||
      samples.size() / static_cast<size_t>(channels) > static_cast<size_t>(INT_MAX)) {
    return base::Error::New("invalid opus pcm frame");
  }
  unsigned char out[kMaxPacketBytes];
  // libopus counts samples per channel: 1920 interleaved stereo samples are passed as 960.
  int n = encode(encoder, samples.data(), static_cast<int>(samples.size() / static_cast<size_t>(channels)), out,
                 kMaxPacketBytes);
  if (n < 0) return LibraryError("opus encode failed", n);
  return Packet(out, out + n);
}

// A payload that ends inside a sample is an error here. Encode trims to whole frames beforehand,
// so the length checks matter to direct callers.
base::Result<std::vector<float>> DecodeWindowsPCMToFloat32(std::string_view format, std::span<const uint8_t> payload) {
  std::vector<float> out;
  if (format == kFormatPcmF32le) {
    if (payload.size() % 4 != 0) return base::Error::New("invalid pcm float payload length");
    out.resize(payload.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t* b = payload.data() + 4 * i;
      // Assembling the bytes by hand reads little-endian data on any host and needs no alignment;
      // memcpy then reinterprets the bits without breaking aliasing rules.
      uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      std::memcpy(&out[i], &bits, sizeof bits);
    }
    return out;
  }
  if (format == kFormatPcmS16le) {
    if (payload.size() % 2 != 0) return base::Error::New("invalid pcm s16 payload length");
    out.resize(payload.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      // The cast restores the sign: bytes 00 80 form 0x8000, which is -32768 and becomes -1.0,
      // while 32767 becomes just under 1.0.
      auto v = static_cast<int16_t>(uint16_t(payload[2 * i]) | uint16_t(payload[2 * i + 1]) << 8);
      out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
  }
  return base::Error::New("unsupported windows audio feed format");
}

// Mono and stereo pass through unchanged. Otherwise channels 0 and 1 become left and right, and
// each further channel is added to both at a tenth of its strength.
std::pair<std::vector<float>, int> NormalizeWindowsAudioChannels(std::vector<float> samples, int channels) {
  if (channels <= 2) return {std::move(samples), channels};
  size_t frames = samples.size() / static_cast<size_t>(channels);
  std::vector<float> out(frames * 2);
  // Dividing by the sum of the weights keeps in-range input in range. Six channels give 1.4, so a
  // frame of all ones yields (1 + 0.4) / 1.4 = 1. The clamps below catch float input that was
  // already out of range.
  const float divisor = 1.0f + 0.1f * static_cast<float>(channels - 2);
  for (size_t f = 0; f < frames; ++f) {
    const float* in = samples.data() + f * static_cast<size_t>(channels);
    float rest = 0;
    for (int c = 2; c < channels; ++c) rest += in[c];
    out[2 * f] = std::clamp((in[0] + 0.1f * rest) / divisor, -1.0f, 1.0f);
    out[2 * f + 1] = std::clamp((in[1] + 0.1f * rest) / divisor, -1.0f, 1.0f);
  }
  return {std::move(out), 2};
}

WindowsAudioResampler::WindowsAudioResampler(int sampleRate, int channels)
    : rate_(sampleRate), channels_(static_cast<size_t>(channels)) {}

// Linear interpolation with positions in units of 1/kSampleRate of an input frame, so integers
// carry the phase without drift. At half of kSampleRate, a first chunk of frames A and B yields A,
// their midpoint and B; the midpoint between B and the next frame waits for the next chunk.
void WindowsAudioResampler::Process(std::span<const float> samples, std::vector<float>& out) {
  const size_t ch = channels_;
  const auto n = static_cast<int64_t>(samples.size() / ch);
  // Returning before any state changes lets an empty chunk pass without disturbing the held frame
  // or the phase.
  if (n == 0 || rate_ <= 0) return;
  // Frame i of the chunk, with the held frame of the previous chunk as -1.
  const bool held = !held_.empty();
  auto frame = [&](int64_t i) { return i < 0 ? held_.data() : samples.data() + static_cast<size_t>(i) * ch; };
  const int64_t first = held ? -1 : 0;
  const int64_t last = n - 1;
  const int64_t step = rate_;
  int64_t p = phase_;  // after frame `first`
  for (;;) {
    const int64_t idx = first + p / kSampleRate;
    const int64_t rest = p % kSampleRate;
    // Stops once the position is past the chunk or needs a right neighbour that has not arrived. A
    // position exactly on the last frame needs no neighbour and is still emitted.
    if (idx > last || (rest != 0 && idx + 1 > last)) break;
    const float* a = frame(idx);
    if (rest == 0) {
      out.insert(out.end(), a, a + ch);
    } else {
      const float* b = frame(idx + 1);
      const auto f = static_cast<float>(double(rest) / double(kSampleRate));
      for (size_t c = 0; c < ch; ++c) out.push_back(a[c] + (b[c] - a[c]) * f);
    }
    p += step;
  }
  // Makes the position relative to the last frame, which is frame -1 of the next call. In the
  // example above, p stops at 1.5 frames and last - first is 1, so half a frame carries over.
  phase_ = p - (last - first) * kSampleRate;
  const float* tail = frame(last);
  // Copied because the caller's samples may be gone by the next call. As last is at least 0, tail
  // points into samples and not into held_ itself.
  held_.assign(tail, tail + ch);
}

std::vector<float> ApplyWindowsAudioHeadroomAndLimiter(std::vector<float> samples) {
  constexpr float kHeadroom = 0.92f;
  constexpr float kKnee = 0.92f;
  constexpr float kRange = 1.0f - kKnee;  // 0.07999998 in single precision
  // Dividing by tanh(1.2) makes the curve reach 1 at t = 1, so it meets the ceiling without a
  // jump.
  static const double kTanhScale = std::tanh(1.2);
  for (float& x : samples) {
    float y = x * kHeadroom;
    if (y > kKnee || y < -kKnee) {
      const float sign = y < 0 ? -1.0f : 1.0f;
      const double t = std::min(double((sign * y - kKnee) / kRange), 1.0);
      y = sign * (kKnee + kRange * static_cast<float>(std::tanh(1.2 * t) / kTanhScale));
    }
    x = std::clamp(y, -1.0f, 1.0f);
  }
  return samples;
}

WindowsAudioEncoderTable::WindowsAudioEncoderTable(const capturelog::Writer& log, EncodeFloatFn encode)
    : log_(log), encode_(std::move(encode)) {}

WindowsAudioEncoderTable::WindowsAudioEncoderTable(CaptureRuntime& runtime)
    : WindowsAudioEncoderTable(capturelog::LogOf(runtime)) {}

// The caller must hold mu_ and use the pointer only under that lock, since Clear or a later Encode
// can erase the entry. Only the output channel count decides reuse: a switch from six channels to
// two, or between sample formats, keeps the encoder and its pending samples.
base::Result<WindowsOpusEncoderState*> WindowsAudioEncoderTable::StateLocked(const std::string& handle,
                                                                             std::string_view format, int channels,
                                                                             size_t bytesPerFrame) {
  auto it = states_.find(handle);
  if (it != states_.end() && it->second.sampleRate == kSampleRate && it->second.channels == channels) {
    return &it->second;
  }
  // A change of format starts over: the old encoder and its pending samples go.
  if (it != states_.end()) states_.erase(it);
  // The encoder is created before the map entry, so a failure leaves no entry with a null encoder
  // behind.
  auto encoder = NewWindowsOpusEncoder(kSampleRate, channels);
  if (!encoder.ok()) return encoder.error();
  WindowsOpusEncoderState& state = states_[handle];
  state.encoder = std::move(*encoder);
  state.sampleRate = kSampleRate;
  state.channels = channels;
  log_.Logf(
      "DESKTOP-SENDER-MARKER audio-format-config handle={} captureFormat={} sampleRate={} channels={} "
      "opusBitrate={} complexity={} bitsPerSample={} blockAlign={}",
      handle, format, kSampleRate, channels, BitrateForChannels(channels), kComplexity,
      format == kFormatPcmS16le ? 16 : 32, bytesPerFrame);
  return &state;
}

// Blank handles and empty payloads give an empty, successful result. A channel count or rate of
// zero or less falls back to stereo or kSampleRate.
base::Result<WindowsAudioPackets> WindowsAudioEncoderTable::Encode(const std::string& handle, std::string_view format,
                                                                   int sampleRate, int channels,
                                                                   std::span<const uint8_t> payload) {
  WindowsAudioPackets result;
  if (base::TrimSpace(handle).empty() || payload.empty()) return result;
  if (channels <= 0) channels = 2;
  if (sampleRate <= 0) sampleRate = kSampleRate;
  if (channels > kMaxInputChannels) {
    return base::Error::New(fmt::format("unsupported windows audio channel count: {}", channels));
  }
  // An unknown format is sized as 4-byte samples here and then refused by the decoder.
  const size_t bytesPerFrame = (format == kFormatPcmS16le ? 2u : 4u) * static_cast<size_t>(channels);
  // Cuts a trailing partial frame: 10 bytes of 16-bit stereo become 8. The cut bytes are not kept,
  // so each chunk should begin on a frame boundary.
  payload = payload.first(payload.size() - payload.size() % bytesPerFrame);

  std::lock_guard lock(mu_);
  auto decoded = DecodeWindowsPCMToFloat32(format, payload);
  if (!decoded.ok()) return decoded.error();
  auto [samples, outChannels] = NormalizeWindowsAudioChannels(std::move(*decoded), channels);

  auto state = StateLocked(handle, format, outChannels, bytesPerFrame);
  if (!state.ok()) return state.error();
  WindowsOpusEncoderState& st = **state;
  if (sampleRate != kSampleRate) {
    // A new input rate needs a fresh resampler, because the stored phase advances in steps of the
    // old rate. A changed output channel count has already replaced the whole state.
    if (!st.resampler || st.resampler->sampleRate() != sampleRate) st.resampler.emplace(sampleRate, outChannels);
    std::vector<float> resampled;
    const size_t ch = static_cast<size_t>(outChannels);
    const size_t frames = samples.size() / ch;  // below 2^31, so the product fits 64 bits
    resampled.reserve((frames * kSampleRate / static_cast<size_t>(sampleRate) + 2) * ch);
    st.resampler->Process(samples, resampled);
    samples = std::move(resampled);
  } else {
    // Drops the held frame, so it cannot blend into later audio if the input rate changes again.
    st.resampler.reset();
  }
  // Limiting comes before buffering, so samples that wait for a later chunk are not scaled a
  // second time.
  samples = ApplyWindowsAudioHeadroomAndLimiter(std::move(samples));
  st.floatBuf.insert(st.floatBuf.end(), samples.begin(), samples.end());

  const size_t packetSamples = static_cast<size_t>(st.channels) * kPacketFrames;
  size_t consumed = 0;
  // A buffer of two and a half packets yields two and keeps the half. The step sits in the loop
  // header, so the continue after a failure also moves past the failed samples.
  for (; st.floatBuf.size() - consumed >= packetSamples; consumed += packetSamples) {
    auto start = Clock::now();
    const auto pcm = std::span<const float>(st.floatBuf).subspan(consumed, packetSamples);
    // Pushed before encoding, so a failed packet has a level too and levels stays index for index
    // with packets.
    result.levels.push_back(MeasurePacketLevel(pcm));
    auto packet = EncodeWindowsOpusFloat32(st.encoder.get(), pcm, st.channels, encode_);
    if (!packet.ok()) {
      // Only this packet's samples are lost; the rest of the chunk still
      // encodes, and a persistently failing encoder cannot grow the buffer.
      if (result.failed++ == 0) result.failure = packet.error();
      log_.Logf("AUDIO-QUALITY-MARKER opus-encode-failed handle={} samples={} error={}", handle, kPacketFrames,
                packet.error().message());
      // An empty packet holds the failed one's place, so later packets keep their position in
      // time.
      result.packets.emplace_back();
      continue;
    }
    ++st.packets;
    int64_t elapsedMs = ElapsedMs(start);
    // Only successful packets are counted. The first, each 500th and any that took 80 ms or longer
    // are logged, which keeps the steady stream out of the log.
    if (st.packets == 1 || st.packets % 500 == 0 || elapsedMs >= 80) {
      log_.Logf("AUDIO-QUALITY-MARKER chunk-built samples={} bytes={} durationMs=20", kPacketFrames,
                packetSamples * sizeof(float));
      log_.Logf("AUDIO-QUALITY-MARKER opus-encode-start handle={} samples={}", handle, kPacketFrames);
      log_.Logf("AUDIO-QUALITY-MARKER opus-encode-end elapsedMs={} bytes={}", elapsedMs, packet->size());
    }
    result.packets.push_back(std::move(*packet));
  }
  // Erasing once after the loop moves the leftover samples a single time and keeps the pcm spans
  // valid while packets are encoded.
  st.floatBuf.erase(st.floatBuf.begin(), st.floatBuf.begin() + static_cast<std::ptrdiff_t>(consumed));
  return result;
}

// Waits for a running Encode, then discards the encoder and any samples short of a packet without
// encoding them. An unknown handle is ignored.
void WindowsAudioEncoderTable::Clear(const std::string& handle) {
  std::lock_guard lock(mu_);
  states_.erase(handle);
}

// Returns a snapshot taken under the lock. pendingSamples counts interleaved samples, not frames,
// and bitrate keeps its default if the libopus query fails.
std::optional<WindowsOpusEncoderInfo> WindowsAudioEncoderTable::Inspect(const std::string& handle) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(handle);
  if (it == states_.end()) return std::nullopt;
  const WindowsOpusEncoderState& st = it->second;
  WindowsOpusEncoderInfo info{.sampleRate = st.sampleRate,
                              .channels = st.channels,
                              .pendingSamples = st.floatBuf.size(),
                              .packets = st.packets};
  opus_int32 bitrate = 0;
  if (opus_encoder_ctl(st.encoder.get(), OPUS_GET_BITRATE(&bitrate)) == OPUS_OK) info.bitrate = bitrate;
  return info;
}

WindowsAudioEncoderTable& WindowsAudioEncoders(CaptureRuntime& runtime) {
  return runtime.Table<WindowsAudioEncoderTable>();
}

// An error result means the whole chunk was refused. Failures of single packets come inside a
// successful result, through failed and failure, so callers need to check both.
base::Result<WindowsAudioPackets> EncodeWindowsAudioPackets(CaptureRuntime& runtime, const std::string& handle,
                                                            std::string_view format, int sampleRate, int channels,
                                                            std::span<const uint8_t> payload) {
  return WindowsAudioEncoders(runtime).Encode(handle, format, sampleRate, channels, payload);
}

// Call this when a handle is finished: Encode drops a state only to replace it after a channel
// change, so the entry would otherwise remain.
void ClearWindowsAudioEncoder(CaptureRuntime& runtime, const std::string& handle) {
  WindowsAudioEncoders(runtime).Clear(handle);
}

}  // namespace velmora::capture::opus
