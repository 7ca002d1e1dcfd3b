// Publishes a synthetic screen (real OpenH264 units) and a tone (real Opus
// packets) into a room through the networked room client, for the end-to-end
// tests and the latency benchmark. Each frame carries its index as a row of
// black and white blocks; with --frame-log the grab time of every index and
// the time its unit was handed to the room client are written as
// "index grab-wall-ms pushed-wall-ms" lines.
//   VELMORA_ROOM_TOKEN=... room_publish_probe --url ws://... [--seconds 10]
//     [--width 1280 --height 720 --fps 30] [--no-audio] [--frame-log file]
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/capture/pipeline/h264/bitstream.h"
#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"
#include "internal/room/network/network_room.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// The settings from the command line. Only url has no usable default, so main stops with the usage
// text when it is empty. An empty frameLog means that no log is written.
struct Args {
  std::string url;
  int seconds = 10;
  int width = 1280, height = 720, fps = 30;
  bool audio = true;
  std::string frameLog;
};

// Uses the system clock, whose epoch other processes share, so that logged times can be set
// against theirs. Pacing uses the steady clock instead, which a clock adjustment can't move.
double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sixteen bits hold the indexes 0 to 65535. The caller masks the index with 0xffff for the picture
// and the log alike, so both wrap at the same frame.
constexpr int kBits = 16;

// Overwrites a caller-owned buffer that must already hold w * h * 3 / 2 bytes: the luma plane,
// then two chroma planes of half the width and height. The index blocks are drawn last because
// they cover part of the background.
void DrawFrame(std::vector<uint8_t>& i420, int w, int h, int index) {
  uint8_t* y = i420.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  for (int row = 0; row < h; ++row) {
    // The sum can't overflow a byte: its largest value is 60 + 63 + 63 = 186. The gradient moves
    // four columns per frame, so consecutive frames differ.
    for (int col = 0; col < w; ++col) y[size_t(row) * w + col] = uint8_t(60 + ((col + index * 4) % 256) / 4 + (row % 64));
  }
  // 128 is the neutral chroma value, so the picture is grey and the blocks differ in luma alone.
  std::memset(u, 128, size_t(w / 2) * (h / 2));
  std::memset(v, 128, size_t(w / 2) * (h / 2));
  // At 1280x720 a block is 80 pixels wide and min(80, 180) = 80 high. The lowest bit is leftmost:
  // index 5, binary 101, makes blocks 0 and 2 white and the others black.
  const int block = w / kBits;
  const int blockH = std::min(block, h / 4);
  for (int bit = 0; bit < kBits; ++bit) {
    uint8_t value = ((index >> bit) & 1) ? 235 : 16;
    for (int row = 0; row < blockH; ++row) std::memset(y + size_t(row) * w + size_t(bit) * block, value, size_t(block));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Steps i past the value so that the loop doesn't read it as an option. A missing last value
    // becomes an empty string, which atoi turns into 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--url") a.url = next();
    else if (k == "--seconds") a.seconds = std::atoi(next().c_str());
    else if (k == "--width") a.width = std::atoi(next().c_str());
    else if (k == "--height") a.height = std::atoi(next().c_str());
    else if (k == "--fps") a.fps = std::atoi(next().c_str());
    else if (k == "--no-audio") a.audio = false;
    else if (k == "--frame-log") a.frameLog = next();
  }
  // Taking the token from the environment keeps it out of the process's argument list.
  const char* token = std::getenv("VELMORA_ROOM_TOKEN");
  if (a.url.empty() || !token) {
    std::fprintf(stderr, "usage: VELMORA_ROOM_TOKEN=... room_publish_probe --url URL\n");
    return 2;
  }

  auto client = room::NewNetworkRoomClient();
  // Set from the client's callback and read by both sending loops, hence atomic. A disconnect with
  // an empty reason doesn't count as a loss.
  std::atomic<bool> lost{false};
  room::ConnectOptions co;
  co.events.onDisconnected = [&](const std::string& reason) {
    if (!reason.empty()) {
      std::fprintf(stderr, "probe: disconnected: %s\n", reason.c_str());
      lost = true;
    }
  };
  auto r = client->Connect(base::Context::Background(), a.url, token, co);
  if (!r.ok()) {
    std::fprintf(stderr, "probe: connect: %s\n", r.error().message().c_str());
    return 1;
  }
  auto roomPtr = *r;

  // Video: the publisher engine's OpenH264 stream, frames never skipped.
  capture::softwareencoder::OpenH264Settings s;
  s.width = a.width;
  s.height = a.height;
  s.frameRate = a.fps;
  // For the defaults this is 1280 * 720 * 30 / 10 = 2,764,800. The cast comes first so that the
  // whole product is computed in 64 bits.
  s.targetRate = int64_t(a.width) * a.height * a.fps / 10;
  s.frameSkip = false;
  auto opened = capture::softwareencoder::OpenH264Stream::Open(s);
  if (!opened.ok()) {
    std::fprintf(stderr, "probe: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<capture::softwareencoder::OpenH264Stream> enc = std::move(*opened);

  // The profile-level-id stands for constrained baseline at level 3.1, whose limit is reached
  // exactly by 1280x720 at 30 frames a second.
  room::CodecCapability h264{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
  auto vt = client->NewLocalTrack(h264);
  room::TrackPublicationOptions vo;
  vo.name = "screen";
  vo.source = room::TrackSource::kScreenShare;
  vo.videoWidth = a.width;
  vo.videoHeight = a.height;
  auto vp = roomPtr->PublishTrack(*vt, vo);
  if (!vp.ok()) {
    std::fprintf(stderr, "probe: publish video: %s\n", vp.error().message().c_str());
    return 1;
  }
  // The callback only sets a flag, and the video loop acts on it before its next encode. Several
  // requests between two frames therefore give one forced key frame, while keyRequests counts each
  // of them.
  std::atomic<bool> wantKey{false};
  std::atomic<uint64_t> keyRequests{0};
  (*vt)->OnKeyFrameRequest([&] {
    ++keyRequests;
    wantKey = true;
  });

  // Stays null with --no-audio, and that null is what later skips the audio thread and the track's
  // Close.
  std::shared_ptr<room::LocalTrack> at;
  if (a.audio) {
    auto t = client->NewLocalTrack(room::CodecCapability{"audio/opus", 48000, 2, ""});
    room::TrackPublicationOptions ao;
    ao.name = "screen-audio";
    ao.source = room::TrackSource::kScreenShareAudio;
    ao.disableDtx = true;
    ao.stereo = true;
    auto ap = roomPtr->PublishTrack(*t, ao);
    if (!ap.ok()) {
      std::fprintf(stderr, "probe: publish audio: %s\n", ap.error().message().c_str());
      return 1;
    }
    at = *t;
  }
  // Flushed at once, since output to a pipe is buffered and a reader waiting for this line would
  // otherwise see it only at the end.
  std::printf("probe: published\n");
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(a.seconds);
  std::thread audio;
  std::atomic<uint64_t> audioPackets{0};
  if (at) {
    audio = std::thread([&] {
      int err = 0;
      OpusEncoder* oe = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
      opus_encoder_ctl(oe, OPUS_SET_BITRATE(128000));
      // 960 samples at 48000 Hz last 20 ms, the duration given to each packet below; the factor 2
      // is for the interleaved channels.
      std::vector<float> pcm(960 * 2);
      std::vector<uint8_t> out(4096);
      int64_t n = 0;
      auto next = Clock::now();
      while (Clock::now() < end && !lost) {
        // n carries on from packet to packet. One packet holds 8.8 periods of the 440 Hz tone, so
        // restarting at zero would break the wave at each boundary.
        for (int i = 0; i < 960; ++i, ++n) {
          float v = 0.3f * float(std::sin(2.0 * M_PI * 440.0 * double(n) / 48000.0));
          pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        int bytes = opus_encode_float(oe, pcm.data(), 960, out.data(), int(out.size()));
        if (bytes > 0 && at->WriteSample(room::Sample{std::span<const uint8_t>(out.data(), size_t(bytes)),
                                                       std::chrono::milliseconds(20)})
                             .ok()) {
          ++audioPackets;
        }
        // Adds to the previous due time, not to the present, so encoding time doesn't build up as
        // drift.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      opus_encoder_destroy(oe);
    });
  }

  std::vector<uint8_t> i420(size_t(a.width) * a.height * 3 / 2);
  struct Grab {
    int index;
    double grab, pushed;
  };
  // Collected in memory and written after the run, so that file output doesn't disturb the frame
  // timing.
  std::vector<Grab> grabs;
  std::vector<uint8_t> unit;
  uint64_t sent = 0, failed = 0, keyFrames = 0;
  const auto frameTime = std::chrono::nanoseconds(1'000'000'000 / a.fps);
  auto next = Clock::now();
  for (int index = 0; Clock::now() < end && !lost; ++index) {
    // Taken before drawing and encoding, so the span from grab to pushed includes both.
    double grab = WallMs();
    DrawFrame(i420, a.width, a.height, index & 0xffff);
    // Reads and clears the flag in one step; a request that arrives during the encode stays set
    // for the next frame.
    if (wantKey.exchange(false)) enc->ForceKeyFrame();
    const uint8_t* planes = i420.data();
    const size_t luma = size_t(a.width) * size_t(a.height);
    const capture::media::I420Planes pic{planes, planes + luma, planes + luma + luma / 4, a.width, a.width / 2,
                                         a.width / 2};
    if (auto err = enc->Encode(pic, unit); err || unit.empty()) continue;
    if (capture::h264::InspectH264Bitstream(unit, capture::h264::H264Form::kAnnexB).hasIDR) ++keyFrames;
    auto err = (*vt)->WriteSample(room::Sample{std::span<const uint8_t>(unit.data(), unit.size()), frameTime});
    if (err) {
      ++failed;
    } else {
      ++sent;
      // Only frames the track accepted are logged, so an index absent from the log was never
      // handed over.
      grabs.push_back({index & 0xffff, grab, WallMs()});
    }
    next += frameTime;
    std::this_thread::sleep_until(next);
  }
  // The thread uses main's locals by reference, so it has to end before they go and before its
  // track is closed. It watches the same end time and lost flag as the video loop.
  if (audio.joinable()) audio.join();
  std::printf("probe: video sent=%llu failed=%llu key-frame-requests=%llu key-frames=%llu audio=%llu lost=%d\n",
              (unsigned long long)sent, (unsigned long long)failed, (unsigned long long)keyRequests.load(),
              (unsigned long long)keyFrames, (unsigned long long)audioPackets.load(), lost ? 1 : 0);
  if (!a.frameLog.empty()) {
    if (std::FILE* f = std::fopen(a.frameLog.c_str(), "w")) {
      for (const auto& g : grabs) std::fprintf(f, "%d %.3f %.3f\n", g.index, g.grab, g.pushed);
      std::fclose(f);
    }
  }
  roomPtr->Disconnect();
  (*vt)->Close();
  if (at) at->Close();
  (void)enc->Close();
  // 3 sets a connection lost during the run apart from a usage error (2) and a failed setup (1).
  return lost ? 3 : 0;
}
