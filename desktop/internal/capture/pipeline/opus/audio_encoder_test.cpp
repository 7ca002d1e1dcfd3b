/*
 * Drives the audio encoder through its table with generated tones and silence, then checks the
 * packets, the pending samples and the reported state. Helpers turn samples into payload bytes,
 * and decode finished packets again so the sound itself can be compared with the input. Tests that
 * go through the table build their own, so encoder state does not leak from one test to another;
 * within a table, the order of the Encode calls decides what is pending. The resampler, format
 * decoder, channel fold, limiter and single-packet encoder are also called directly, where exact
 * values can be expected.
 */
#include "internal/capture/pipeline/opus/audio_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>

#include "internal/base/env.h"
#include "internal/base/time.h"

namespace velmora::capture::opus {
namespace {

// Input sample i is compared with decoded sample i + 312. Without the shift, a 440 Hz tone (about
// 109 samples a period) would be some 50 degrees out of phase and correlate at only about 0.64.
constexpr int kPreSkip = 312;  // libopus encoder delay at 48 kHz

// The tables keep a reference to the writer, so it has static storage and outlives each of them.
// env and clock are declared first because the writer is built from them, and statics are
// destroyed in reverse order.
const capturelog::Writer& QuietLog() {
  static base::MapEnv env;
  static base::FakeClock clock;
  static capturelog::Writer writer(env, clock);
  return writer;
}

// Copies the floats in the host's byte order, which is the f32le layout only on a little-endian
// machine.
std::vector<uint8_t> F32Bytes(std::span<const float> samples) {
  std::vector<uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<uint8_t> S16Bytes(std::span<const int16_t> samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Interleaved tone: 440 Hz on the first channel, 660 Hz on the second.
std::vector<float> Tone(int frames, int channels, int rate = 48000) {
  // The product is computed as int before the cast, so frames times channels must fit an int; the
  // largest use here is 240,000 frames of stereo.
  std::vector<float> out(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    double t = double(i) / rate;
    out[size_t(i * channels)] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
    // Channels from the third on stay at zero, so in a surround layout they add nothing to the
    // fold.
    if (channels > 1) out[size_t(i * channels + 1)] = float(0.4 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return out;
}

std::vector<float> Silence(int frames, int channels) { return std::vector<float>(size_t(frames * channels), 0.0f); }

// Pearson correlation: means are removed and the scale cancels out, so the 0.92 headroom does not
// lower the result. Both vectors must have the same nonzero length, and neither may be constant,
// or the division is by zero.
double Correlation(const std::vector<float>& a, const std::vector<float>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= double(a.size());
  mb /= double(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// One decoder takes the packets in order, because Opus prediction and overlap carry state from one
// packet to the next; a new decoder per packet would distort each start.
std::vector<float> DecodeAll(const std::vector<Packet>& packets, int channels) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, channels, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<float> out;
  // 5760 frames are 120 ms at 48 kHz, the longest duration an Opus packet can hold, so the buffer
  // fits whatever a packet declares.
  std::vector<float> frame(size_t(5760 * channels));
  for (const Packet& p : packets) {
    int n = opus_decode_float(dec, p.data(), int(p.size()), frame.data(), 5760, 0);
    EXPECT_EQ(n, kPacketFrames);
    // A negative n is a library error; it has already been reported above and must not be used as
    // a length.
    if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + n * channels);
  }
  opus_decoder_destroy(dec);
  return out;
}

TEST(OpusEncoding, FiveSecondToneRoundTripsAtBothBitrates) {
  const int totalFrames = 5 * 48000;
  struct Case {
    const char* name;
    int channels;
    // The bitrate the encoder itself must report, not one measured from packet sizes.
    int bitrate;
    std::vector<int> chunkFrames;  // cycled
  };
  const Case cases[] = {
      {"stereo 20 ms chunks", 2, 192000, {960}},
      {"mono 20 ms chunks", 1, 128000, {960}},
      {"stereo odd chunks", 2, 192000, {441, 7, 1000, 1, 1473, 958}},
      {"mono odd chunks", 1, 128000, {333, 1999, 960, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one handle name, so each needs a fresh table to start with no pending
    // samples.
    WindowsAudioEncoderTable table(QuietLog());
    std::vector<float> tone = Tone(totalFrames, c.channels);
    std::vector<Packet> packets;
    int at = 0;
    for (size_t k = 0; at < totalFrames; ++k) {
      // Chunk sizes repeat in a cycle and the last one is cut to what is left, so exactly five
      // seconds go in.
      int n = std::min(c.chunkFrames[k % c.chunkFrames.size()], totalFrames - at);
      auto chunk = std::span(tone).subspan(size_t(at * c.channels), size_t(n * c.channels));
      auto got = table.Encode("windows-runtime:tone", kFormatPcmF32le, 48000, c.channels, F32Bytes(chunk));
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->failed, 0u);
      for (Packet& p : got->packets) {
        EXPECT_LE(p.size(), size_t(kMaxPacketBytes));
        packets.push_back(std::move(p));
      }
      at += n;
    }
    // 240,000 frames / 960 = 250 packets with nothing over, whatever the chunk sizes; a sample
    // lost or doubled at a chunk border would change this count or the pending one.
    ASSERT_EQ(packets.size(), 250u);
    auto info = table.Inspect("windows-runtime:tone");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pendingSamples, 0u);
    EXPECT_EQ(info->packets, 250u);
    EXPECT_EQ(info->channels, c.channels);
    EXPECT_EQ(info->bitrate, c.bitrate);
    for (const Packet& p : packets) {
      // A packet may hold several shorter Opus frames, so its duration is the frame count times
      // the frame length, and only the product has to be 960.
      EXPECT_EQ(opus_packet_get_nb_frames(p.data(), int(p.size())) * opus_packet_get_samples_per_frame(p.data(), 48000),
                kPacketFrames);
      EXPECT_EQ(opus_packet_get_bandwidth(p.data()), OPUS_BANDWIDTH_FULLBAND);
    }

    std::vector<float> decoded = DecodeAll(packets, c.channels);
    ASSERT_EQ(decoded.size(), tone.size());
    for (int ch = 0; ch < c.channels; ++ch) {
      std::vector<float> a, b;
      // Skips the first 100 ms, while the codec settles, and stops where the delayed decoded
      // sample would lie past the end.
      for (int i = 4800; i + kPreSkip < totalFrames; ++i) {
        a.push_back(tone[size_t(i * c.channels + ch)]);
        b.push_back(decoded[size_t((i + kPreSkip) * c.channels + ch)]);
      }
      // Opus is lossy, so the waveform is matched by shape. Checking each channel alone also
      // catches swapped sides, as 440 and 660 Hz tones do not correlate.
      EXPECT_GT(Correlation(a, b), 0.9) << "channel " << ch;
    }
  }
}

TEST(OpusEncoding, OneChunkCases) {
  struct Case {
    const char* name;
    std::string format;
    int rate;
    int channels;
    std::vector<uint8_t> payload;
    size_t packets;
    int encoderChannels;
    // Counted in samples, not frames: 10 ms of stereo is 480 frames and so 960 pending samples.
    size_t pending;
  };
  auto f32 = [](int frames, int channels, int rate = 48000) { return F32Bytes(Tone(frames, channels, rate)); };
  std::vector<uint8_t> oneByteOver = f32(960, 2);
  // One stray byte after 960 x 2 x 4 = 7680. Encode drops the incomplete frame, while the decoder
  // called on its own refuses such a length.
  oneByteOver.push_back(0x7f);
  // For 883 frames at 44.1 kHz the last frame sits at 882 x 48000 / 44100 = 960 exactly, so
  // instants 0 to 960 are out: 961 frames, which make one packet and leave one stereo frame, 2
  // samples.
  const Case cases[] = {
      {"20 ms stereo f32", kFormatPcmF32le, 48000, 2, f32(960, 2), 1, 2, 0},
      {"7681 bytes cut to 7680", kFormatPcmF32le, 48000, 2, oneByteOver, 1, 2, 0},
      // 882 frames at 44.1 kHz span 959 instants at 48 kHz; the 960th lies
      // past the last frame and waits for the next chunk.
      {"44.1 kHz 882 frames", kFormatPcmF32le, 44100, 2, f32(882, 2, 44100), 0, 2, 959 * 2},
      {"44.1 kHz 883 frames", kFormatPcmF32le, 44100, 2, f32(883, 2, 44100), 1, 2, 2},
      {"10 ms waits", kFormatPcmF32le, 48000, 2, f32(480, 2), 0, 2, 960},
      {"s16 stereo", kFormatPcmS16le, 48000, 2, std::vector<uint8_t>(3840, 0), 1, 2, 0},
      {"six channels fold to stereo", kFormatPcmF32le, 48000, 6, f32(960, 6), 1, 2, 0},
      {"mono", kFormatPcmF32le, 48000, 1, f32(960, 1), 1, 1, 0},
      {"unset rate and channels read as 48 kHz stereo", kFormatPcmF32le, 0, 0, f32(960, 2), 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsAudioEncoderTable table(QuietLog());
    auto got = table.Encode("h", c.format, c.rate, c.channels, c.payload);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->packets.size(), c.packets);
    auto info = table.Inspect("h");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->channels, c.encoderChannels);
    // This is the encoder's rate, which stays 48 kHz when the input is at 44.1 kHz or its rate is
    // unset.
    EXPECT_EQ(info->sampleRate, 48000);
    EXPECT_EQ(info->pendingSamples, c.pending);
  }
}

TEST(OpusEncoding, StateAcrossChunks) {
  WindowsAudioEncoderTable table(QuietLog());
  const std::string h = "windows-runtime:s1";

  // Nothing to do: no packets and no state.
  EXPECT_TRUE(table.Encode("  ", kFormatPcmF32le, 48000, 2, F32Bytes(Tone(960, 2)))->packets.empty());
  // An empty payload returns before any state is created, which the Inspect below confirms.
  EXPECT_TRUE(table.Encode(h, kFormatPcmF32le, 48000, 2, {})->packets.empty());
  EXPECT_FALSE(table.Inspect(h));

  // Mono 10 ms waits in a mono encoder at 128 kbit/s.
  EXPECT_TRUE(table.Encode(h, kFormatPcmF32le, 48000, 1, F32Bytes(Tone(480, 1)))->packets.empty());
  EXPECT_EQ(table.Inspect(h)->bitrate, 128000);
  EXPECT_EQ(table.Inspect(h)->pendingSamples, 480u);

  // An unknown format fails and leaves the pending samples alone.
  auto bad = table.Encode(h, "audio/pcm-f64le", 48000, 1, F32Bytes(Tone(960, 1)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported windows audio feed format");
  EXPECT_EQ(table.Inspect(h)->pendingSamples, 480u);

  // Stereo replaces the encoder and drops the pending mono samples.
  EXPECT_TRUE(table.Encode(h, kFormatPcmF32le, 48000, 2, F32Bytes(Tone(480, 2)))->packets.empty());
  auto info = table.Inspect(h);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->bitrate, 192000);
  EXPECT_EQ(info->pendingSamples, 960u);
  // The packet count belongs to the encoder state and starts from zero with the new one.
  EXPECT_EQ(info->packets, 0u);

  // The second 10 ms completes a packet.
  EXPECT_EQ(table.Encode(h, kFormatPcmF32le, 48000, 2, F32Bytes(Tone(480, 2)))->packets.size(), 1u);
  EXPECT_EQ(table.Inspect(h)->pendingSamples, 0u);

  // A 50 ms chunk gives two packets and keeps 10 ms.
  EXPECT_EQ(table.Encode(h, kFormatPcmF32le, 48000, 2, F32Bytes(Tone(2400, 2)))->packets.size(), 2u);
  EXPECT_EQ(table.Inspect(h)->pendingSamples, 960u);

  table.Clear(h);
  EXPECT_FALSE(table.Inspect(h));
  // Clearing a handle that has no state must do nothing.
  table.Clear(h);
}

TEST(OpusEncoding, AFailingPacketLosesOnlyItsOwnSamples) {
  // Fails the encode calls whose numbers (counted from 1 over the test) are listed.
  std::vector<int> failing;
  int calls = 0;
  // Captures failing and calls by reference, so the steps can change the plan after the table has
  // taken its copy of the function. Both are declared before the table and outlive it.
  EncodeFloatFn encode = [&](OpusEncoder* e, const float* pcm, int frames, unsigned char* out, opus_int32 max) {
    ++calls;
    // This code is -3, the number expected at the end of the failure message.
    if (std::find(failing.begin(), failing.end(), calls) != failing.end()) return OPUS_INTERNAL_ERROR;
    return opus_encode_float(e, pcm, frames, out, max);
  };
  WindowsAudioEncoderTable table(QuietLog(), encode);
  const std::string h = "windows-runtime:fail";
  struct Step {
    const char* name;
    std::vector<int> failing;  // packets of this step, from 1
    int frames;
    std::vector<bool> slots;  // true: a packet, false: an empty slot
    size_t pending;
  } steps[] = {
      {"healthy", {}, 960, {true}, 0},
      // 70 ms: the second of three packets fails; the first and third are
      // kept and 10 ms stays on the grid.
      {"middle of a chunk", {2}, 3360, {true, false, true}, 960},
      {"every packet fails", {1, 2}, 1920, {false, false}, 960},
      {"recovers", {}, 480, {true}, 0},
  };
  // Encode calls made before the current step. It turns a step's own packet numbers into running
  // call numbers: after the healthy step it is 1, so packet 2 of the next step is call 3.
  int before = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    failing.clear();
    for (int n : step.failing) failing.push_back(before + n);
    auto got = table.Encode(h, kFormatPcmF32le, 48000, 2, F32Bytes(Tone(step.frames, 2)));
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<bool> slots;
    // An empty packet marks a failed slot; it still takes its place, so positions match the 20 ms
    // grid.
    for (const Packet& p : got->packets) slots.push_back(!p.empty());
    EXPECT_EQ(slots, step.slots);
    // A failed slot has a level too, otherwise the two lists would no longer line up by index.
    EXPECT_EQ(got->levels.size(), got->packets.size());
    size_t failed = size_t(std::count(step.slots.begin(), step.slots.end(), false));
    EXPECT_EQ(got->failed, failed);
    EXPECT_EQ(got->failure.ok(), failed == 0);
    if (failed > 0) {
      EXPECT_EQ(got->failure.message(), "opus encode failed: -3");
    }
    EXPECT_EQ(table.Inspect(h)->pendingSamples, step.pending);
    before = calls;
  }
  // Seven encode calls were made and three failed; only the four successes are counted.
  EXPECT_EQ(table.Inspect(h)->packets, 4u);
  // The kept packets are real 20 ms packets.
  auto last = table.Encode(h, kFormatPcmF32le, 48000, 2, F32Bytes(Tone(960, 2)));
  ASSERT_TRUE(last.ok());
  for (const Packet& p : last->packets) {
    EXPECT_EQ(opus_packet_get_samples_per_frame(p.data(), 48000) * opus_packet_get_nb_frames(p.data(), int(p.size())),
              kPacketFrames);
  }
}

// Each packet carries the level of the very samples it was encoded from
// (after the headroom): RMS in -dBov, voice at -50 dBov or louder. A sine of
// amplitude A at 0.92 headroom has a mean square of (0.92 A)^2 / 2.
TEST(OpusEncoding, EachPacketCarriesTheLevelOfItsSamples) {
  // Both channels carry the same samples, so the level over the two equals that of one.
  auto sine = [](int frames, double amplitude) {
    std::vector<float> out(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
      out[size_t(2 * i)] = out[size_t(2 * i + 1)] = float(amplitude * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
    }
    return out;
  };
  auto join = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Amplitude 0.01 becomes 0.0092 after the headroom, a mean square near 4.2e-5 or -43.7 dB,
  // reported as 44. Amplitude 0.002 gives about -57.7 dB, reported as 58. The pair lies on either
  // side of the voice limit of 50.
  struct Case {
    const char* name;
    std::vector<float> samples;  // stereo at 48 kHz
    std::vector<PacketLevel> levels;
  } cases[] = {
      {"silence", Silence(960, 2), {{127, false}}},
      // 0.46 and 0.368 after the headroom: 10.6 dB below full scale.
      {"the test tone", Tone(960, 2), {{11, true}}},
      {"just loud enough for voice", sine(960, 0.01), {{44, true}}},
      {"too quiet for voice", sine(960, 0.002), {{58, false}}},
      // Two packets of one chunk keep their own levels, in order.
      {"loud then silent", join(Tone(960, 2), Silence(960, 2)), {{11, true}, {127, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsAudioEncoderTable table(QuietLog());
    auto got = table.Encode("windows-runtime:level", kFormatPcmF32le, 48000, 2, F32Bytes(c.samples));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->packets.size(), c.levels.size());
    EXPECT_EQ(got->levels, c.levels);
  }
}

TEST(OpusEncoding, ChannelCountsAreBounded) {
  WindowsAudioEncoderTable table(QuietLog());
  // 64 channels fold to stereo; beyond that the count is refused before any
  // size is derived from it.
  auto many = table.Encode("h", kFormatPcmF32le, 48000, kMaxInputChannels, F32Bytes(Tone(960, kMaxInputChannels)));
  ASSERT_TRUE(many.ok()) << many.error().message();
  EXPECT_EQ(many->packets.size(), 1u);
  EXPECT_EQ(table.Inspect("h")->channels, 2);
  // Just past the limit, then counts that would break size arithmetic: 1 << 30 channels of 4 bytes
  // make 2^32 bytes a frame, which is 0 in 32 bits.
  for (int channels : {kMaxInputChannels + 1, 1 << 30, INT_MAX}) {
    for (const char* format : {kFormatPcmF32le, kFormatPcmS16le}) {
      auto got = table.Encode("h", format, 48000, channels, F32Bytes(Tone(960, 2)));
      ASSERT_FALSE(got.ok()) << channels;
      EXPECT_EQ(got.error().message(), "unsupported windows audio channel count: " + std::to_string(channels));
    }
  }
  // The refused chunks left the existing state as it was after the 64-channel chunk.
  EXPECT_EQ(table.Inspect("h")->pendingSamples, 0u);
}

// Output frames of n input frames at rate: one per 48 kHz instant up to the
// last input frame.
size_t ExpectedFrames(int64_t n, int64_t rate) { return n == 0 ? 0 : size_t((n - 1) * 48000 / rate + 1); }

TEST(OpusEncoding, ResamplingKeepsItsPhaseAcrossChunks) {
  struct Case {
    int rate;
    // The chunk lists include single frames, where interpolation depends on the frame held from
    // the call before, and 96 kHz, where each output steps over two input frames.
    std::vector<int> chunks;  // cycled
  } cases[] = {{44100, {1024}}, {44100, {441, 1, 7, 2000}}, {32000, {640}}, {96000, {1920, 3}}, {22050, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const int total = c.rate / 5;  // 200 ms
    std::vector<float> in = Tone(total, 2, c.rate);
    std::vector<float> whole;
    WindowsAudioResampler(c.rate, 2).Process(in, whole);
    EXPECT_EQ(whole.size() / 2, ExpectedFrames(total, c.rate));

    WindowsAudioResampler r(c.rate, 2);
    std::vector<float> cut;
    int at = 0;
    for (size_t k = 0; at < total; ++k) {
      int n = std::min(c.chunks[k % c.chunks.size()], total - at);
      // Process appends, so cut gathers the output of the whole run.
      r.Process(std::span(in).subspan(size_t(at) * 2, size_t(n) * 2), cut);
      at += n;
      // Checked after each chunk, so a frame sent too early or too late shows up where it happens
      // and not only in the total.
      ASSERT_EQ(cut.size() / 2, ExpectedFrames(at, c.rate)) << "after " << at << " frames";
    }
    EXPECT_EQ(cut, whole);  // the same samples however the input is cut
  }
  // A ramp stays a ramp: output k sits at input position k x 147 / 160.
  std::vector<float> ramp(882);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  std::vector<float> up;
  WindowsAudioResampler(44100, 1).Process(ramp, up);
  ASSERT_EQ(up.size(), 959u);
  EXPECT_EQ(up.front(), 0.0f);
  // 160 x 147 / 160 is exactly 147, so this output falls on an input frame and can be compared
  // exactly.
  EXPECT_EQ(up[160], 147.0f);
  EXPECT_NEAR(up[480], 480.0 * 147.0 / 160.0, 1e-3);
}

TEST(OpusEncoding, AMinuteOf44100InChunksOf1024) {
  WindowsAudioEncoderTable table(QuietLog());
  const std::string h = "windows-runtime:minute";
  // 2,646,000 input frames in 2584 chunks, the last of 1008 frames. A chunk of 1024 makes about
  // 1114.56 output frames, so dropping the fraction each time would lose over 1400 frames in the
  // minute.
  const int64_t total = 60 * 44100;
  std::vector<float> chunk = Silence(1024, 2);
  size_t packets = 0;
  for (int64_t at = 0; at < total; at += 1024) {
    size_t n = size_t(std::min<int64_t>(1024, total - at));
    auto got = table.Encode(h, kFormatPcmF32le, 44100, 2, F32Bytes(std::span(chunk).first(n * 2)));
    ASSERT_TRUE(got.ok()) << got.error().message();
    packets += got->packets.size();
  }
  // 2,880,000 frames a minute; the last waits for the frame after it.
  const size_t frames = packets * kPacketFrames + table.Inspect(h)->pendingSamples / 2;
  EXPECT_EQ(frames, 48000u * 60u - 1u);
  // 2,879,999 frames are 2999 full packets and 959 frames, one short of the next packet.
  EXPECT_EQ(packets, 2999u);
  // A single further input frame releases the held instant and completes packet 3000.
  auto next = table.Encode(h, kFormatPcmF32le, 44100, 2, F32Bytes(std::span(chunk).first(2)));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(packets + next->packets.size(), 3000u);
}

TEST(OpusEncoding, SampleSteps) {
  // s16 full scale.
  std::vector<int16_t> s16 = {-32768, 0, 16384, 32767};
  auto decoded = DecodeWindowsPCMToFloat32(kFormatPcmS16le, S16Bytes(s16));
  ASSERT_TRUE(decoded.ok());
  // Dividing by 32768 is exact in float, so plain equality works. Only the negative side reaches
  // full scale.
  EXPECT_THAT(*decoded, ::testing::ElementsAre(-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f));
  EXPECT_EQ(ApplyWindowsAudioHeadroomAndLimiter({-1.0f})[0], -0.92f);

  EXPECT_EQ(DecodeWindowsPCMToFloat32(kFormatPcmF32le, std::vector<uint8_t>(5)).error().message(),
            "invalid pcm float payload length");
  EXPECT_EQ(DecodeWindowsPCMToFloat32(kFormatPcmS16le, std::vector<uint8_t>(3)).error().message(),
            "invalid pcm s16 payload length");

  // Limiter: in range only scaled; beyond the knee bent smoothly; far beyond at full scale.
  auto limited = ApplyWindowsAudioHeadroomAndLimiter({0.5f, 1.0f, 1.0001f, 1.05f, 1.2f, -1.05f, -3.0f});
  EXPECT_FLOAT_EQ(limited[0], 0.46f);
  EXPECT_EQ(limited[1], 0.92f);
  // Just past the knee the output must still be close to 0.92, as a jump there would be audible as
  // distortion.
  EXPECT_NEAR(limited[2], 0.92f, 1e-3);
  EXPECT_GT(limited[3], 0.95f);
  EXPECT_LT(limited[3], 1.0f);
  EXPECT_EQ(limited[4], 1.0f);
  EXPECT_EQ(limited[5], -limited[3]);
  EXPECT_EQ(limited[6], -1.0f);

  // Six channels: own front channel plus a tenth of the four others, over 1.4.
  auto [stereo, ch] = NormalizeWindowsAudioChannels({0.5f, -0.5f, 0.2f, 0.2f, 0.2f, 0.2f, /*partial*/ 0.9f}, 6);
  EXPECT_EQ(ch, 2);
  ASSERT_EQ(stereo.size(), 2u);
  // Left is 0.5 + 0.1 x (4 x 0.2) = 0.58. The divisor 1.4 is the sum of the weights, 1 + 4 x 0.1.
  // The seventh value is an incomplete frame and is dropped.
  EXPECT_FLOAT_EQ(stereo[0], 0.58f / 1.4f);
  EXPECT_FLOAT_EQ(stereo[1], -0.42f / 1.4f);
  // The fold limits its own result to full scale, before the headroom step sees it.
  EXPECT_EQ(NormalizeWindowsAudioChannels({3.0f, 0, 0}, 3).first[0], 1.0f);
  // Two samples do not fill one frame of six channels, so nothing comes out.
  EXPECT_TRUE(NormalizeWindowsAudioChannels({0.1f, 0.2f}, 6).first.empty());

}

TEST(OpusEncoding, FramePacketChecks) {
  auto encoder = NewWindowsOpusEncoder(48000, 2);
  ASSERT_TRUE(encoder.ok());
  // Three samples are one and a half stereo frames.
  std::vector<float> odd(3);
  // The samples are invalid here as well, so the message shows that the encoder is checked first.
  EXPECT_EQ(EncodeWindowsOpusFloat32(nullptr, odd, 2, LibraryEncodeFloat()).error().message(), "opus encoder is nil");
  EXPECT_EQ(EncodeWindowsOpusFloat32(encoder->get(), odd, 2, LibraryEncodeFloat()).error().message(),
            "invalid opus pcm frame");
  // Zero samples divide evenly into frames but are refused all the same.
  EXPECT_EQ(EncodeWindowsOpusFloat32(encoder->get(), {}, 2, LibraryEncodeFloat()).error().message(),
            "invalid opus pcm frame");
  // An Opus encoder takes one or two channels, so the library refuses three at creation. Only the
  // start of the message is compared, because the rest depends on the error.
  auto bad = NewWindowsOpusEncoder(48000, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("opus encoder create failed: "));
}

}  // namespace
}  // namespace velmora::capture::opus
