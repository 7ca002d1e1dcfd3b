// Opus encoding of captured system audio. Each runtime handle's PCM chunks
// (float or 16-bit, any rate, any channel count) are folded to at most two
// channels, resampled to 48 kHz, given fixed headroom with a soft limiter and
// cut into packets of exactly 20 ms by an Opus encoder kept per handle.
// Samples that do not fill a packet wait for the next chunk, so packets stay
// on a continuous 20 ms grid whatever the chunk sizes.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"

namespace velmora::capture::opus {

inline constexpr char kFormatPcmF32le[] = "audio/pcm-f32le";
inline constexpr char kFormatPcmS16le[] = "audio/pcm-s16le";

inline constexpr int kSampleRate = 48000;
inline constexpr int kPacketFrames = kSampleRate / 50;  // 20 ms
inline constexpr int kMaxPacketBytes = 4096;
inline constexpr int kComplexity = 10;
// Channels a chunk may declare; more fold to stereo like any surround layout.
// The bound keeps every size derived from the count well inside its type.
inline constexpr int kMaxInputChannels = 64;

using Packet = std::vector<uint8_t>;

// 128 kbit/s for mono, 192 kbit/s for stereo.
int BitrateForChannels(int channels);

// The encoder controls, one per setting; each returns the library's result.
int VlOpusSetBitrate(OpusEncoder* encoder, opus_int32 bitrate);
int VlOpusSetComplexity(OpusEncoder* encoder, opus_int32 complexity);
int VlOpusSetSignalAuto(OpusEncoder* encoder);
int VlOpusSetSignalMusic(OpusEncoder* encoder);
int VlOpusSetInbandFec(OpusEncoder* encoder, opus_int32 enabled);
int VlOpusSetPacketLossPerc(OpusEncoder* encoder, opus_int32 percent);
int VlOpusSetDtx(OpusEncoder* encoder, opus_int32 enabled);
int VlOpusSetMaxBandwidthFullband(OpusEncoder* encoder);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

// The library's float encode call: writes one packet of frames into out and
// returns its length, or a negative library error. Replaceable in tests.
using EncodeFloatFn = std::function<int(OpusEncoder* encoder, const float* pcm, int frames, unsigned char* out,
                                        opus_int32 maxBytes)>;
EncodeFloatFn LibraryEncodeFloat();

// An encoder with the capture settings applied in order; the first failing
// setting is returned as the error.
base::Result<OpusEncoderPtr> NewWindowsOpusEncoder(int sampleRate, int channels);

// One packet from interleaved samples (a whole number of frames).
base::Result<Packet> EncodeWindowsOpusFloat32(OpusEncoder* encoder, std::span<const float> samples, int channels,
                                              const EncodeFloatFn& encode);

// Interleaved samples as floats: f32le as it is, s16le as value / 32768.
base::Result<std::vector<float>> DecodeWindowsPCMToFloat32(std::string_view format, std::span<const uint8_t> payload);

// Mono and stereo stay; more channels fold to stereo, each side taking its own
// front channel plus a tenth of every channel after the first two.
std::pair<std::vector<float>, int> NormalizeWindowsAudioChannels(std::vector<float> samples, int channels);

// Linear resampling of a continuous stream to 48 kHz. Output frame k sits at
// input position k x rate / 48000, counted in whole units of 1/48000 of an
// input frame, so the phase carries from one chunk to the next and the output
// is the same however the input is cut: n input frames give one output frame
// for every 48 kHz instant up to the last input frame. An output that falls
// between the last frame of a chunk and the first of the next waits for it,
// so the newest input frame is always held back.
class WindowsAudioResampler {
 public:
  WindowsAudioResampler(int sampleRate, int channels);

  int sampleRate() const { return rate_; }
  // Appends the chunk's 48 kHz frames to out (interleaved, whole frames).
  void Process(std::span<const float> samples, std::vector<float>& out);

 private:
  int rate_;
  size_t channels_;
  // The last input frame of the previous chunk (empty before the first).
  std::vector<float> held_;
  // Position of the next output frame after the held frame, in 1/48000 of an input frame.
  int64_t phase_ = 0;
};

// Scales by 0.92 and bends anything beyond that smoothly into full scale.
std::vector<float> ApplyWindowsAudioHeadroomAndLimiter(std::vector<float> samples);

struct WindowsOpusEncoderState {
  OpusEncoderPtr encoder;
  int sampleRate = 0;
  int channels = 0;
  std::vector<float> floatBuf;  // interleaved samples waiting for a full packet
  uint64_t packets = 0;
  // The stream's resampler while its input is not at 48 kHz; a new input
  // rate starts a new one.
  std::optional<WindowsAudioResampler> resampler;
};

// The level of the sound a packet was encoded from, as RFC 6464 gives it:
// the RMS level in -dBov, 0 (full scale) to 127 (-127 dBov and below, and
// silence), and whether it holds voice: here whether it is at -50 dBov or
// louder, the level a room counts as speaking.
struct PacketLevel {
  uint8_t dBovDown = 127;
  bool voice = false;
  bool operator==(const PacketLevel&) const = default;
};
inline constexpr uint8_t kVoiceLevel = 50;
// The level of interleaved samples (full scale 1.0), over all channels.
PacketLevel MeasurePacketLevel(std::span<const float> samples);

// The packets one chunk completed, one slot per 20 ms in order. A packet that
// failed to encode leaves its slot empty: its samples are dropped, the packets
// around it are kept, and later slots keep their place on the 20 ms grid.
struct WindowsAudioPackets {
  std::vector<Packet> packets;
  // One per slot of packets: the level of the samples it was encoded from.
  std::vector<PacketLevel> levels;
  // The first encoding failure of the chunk, if any.
  base::Error failure;
  size_t failed = 0;
};

// A look at a handle's encoder state (diagnostics and tests).
struct WindowsOpusEncoderInfo {
  int sampleRate = 0;
  int channels = 0;
  int bitrate = 0;
  size_t pendingSamples = 0;
  uint64_t packets = 0;
};

// Encoder states keyed by runtime handle under one lock, held for a whole
// chunk (decode, fold, resample, limit, encode) and for creation and
// destruction, so an encoder is never used and destroyed at once. The
// program's table is one of its capture runtime's (WindowsAudioEncoders).
class WindowsAudioEncoderTable {
 public:
  explicit WindowsAudioEncoderTable(const capturelog::Writer& log, EncodeFloatFn encode = LibraryEncodeFloat());
  explicit WindowsAudioEncoderTable(CaptureRuntime& runtime);
  WindowsAudioEncoderTable(const WindowsAudioEncoderTable&) = delete;
  WindowsAudioEncoderTable& operator=(const WindowsAudioEncoderTable&) = delete;

  // The 20 ms packets completed by this chunk, in order (none while less than
  // 20 ms is pending). A blank handle or empty payload gives none. Errors
  // before encoding (format, channel count, encoder creation) fail the chunk
  // and leave pending samples alone.
  base::Result<WindowsAudioPackets> Encode(const std::string& handle, std::string_view format, int sampleRate,
                                           int channels, std::span<const uint8_t> payload);
  // Destroys the handle's encoder and its pending samples.
  void Clear(const std::string& handle);
  std::optional<WindowsOpusEncoderInfo> Inspect(const std::string& handle) const;

 private:
  base::Result<WindowsOpusEncoderState*> StateLocked(const std::string& handle, std::string_view format,
                                                     int channels, size_t bytesPerFrame);

  const capturelog::Writer& log_;
  EncodeFloatFn encode_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, WindowsOpusEncoderState> states_;
};

// The table every capture path of the runtime's process shares.
WindowsAudioEncoderTable& WindowsAudioEncoders(CaptureRuntime& runtime);

base::Result<WindowsAudioPackets> EncodeWindowsAudioPackets(CaptureRuntime& runtime, const std::string& handle,
                                                            std::string_view format, int sampleRate, int channels,
                                                            std::span<const uint8_t> payload);
void ClearWindowsAudioEncoder(CaptureRuntime& runtime, const std::string& handle);

}  // namespace velmora::capture::opus
