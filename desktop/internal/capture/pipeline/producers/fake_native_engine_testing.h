// A native engine of the engine's shape for tests: it plays the engine's part
// through the host's ingest callbacks (the first video unit in the
// first-sample step, then a push thread and, with audio, a thread of 20 ms
// PCM chunks of a 440 Hz tone) from real OpenH264 units or raw frames.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/capture/pipeline/ingest/native_ingest.h"
#include "internal/capture/pipeline/nativebackend/native_engine.h"
#include "internal/capture/pipeline/producers/display_probe.h"
#include "internal/capture/pipeline/producers/encoded_screen_testing.h"
#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"

namespace velmora::capture::testing {

// The units of EncodeScreenUnits; a failure fails the test.
inline std::vector<std::vector<uint8_t>> EncodeScreenFrames(int width, int height, int frames, int64_t intraPeriod = 0) {
  auto units = EncodeScreenUnits(width, height, frames, intraPeriod);
  EXPECT_TRUE(units.ok()) << (units.ok() ? "" : units.error().message());
  return units.ok() ? std::move(*units) : std::vector<std::vector<uint8_t>>{};
}

// What a command printed on its standard output (ffprobe over recordings).
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct FakeNativeEngineOptions {
  int width = 320;
  int height = 240;
  bool encoderReady = true;
  // Units pushed in all; with loop the units repeat until the session stops.
  int frames = 60;
  bool loop = false;
  // The first-sample step fails unless a sender took the first unit.
  bool requireFirstUnitTaken = false;
  // Raw frames of this format (e.g. "video/bgra8") through record-video instead of H.264 units.
  std::string rawFormat;
  int audioChunks = 100;  // 20 ms chunks; with loop, until the session stops
  double toneHz = 440.0;
};

class FakeNativeEngine : public nativebackend::NativeEngine {
 public:
  using EngineState = nativebackend::EngineState;

  FakeNativeEngine(ingest::NativeMediaIngest& ingest, FakeNativeEngineOptions options)
      : ingest_(ingest), options_(std::move(options)) {}
  ~FakeNativeEngine() override { EXPECT_EQ(live.load(), 0); }

  std::vector<std::vector<uint8_t>> units;  // H.264 units, used unless rawFormat is set
  std::atomic<int> live{0};
  std::atomic<int> starts{0}, stops{0};
  std::atomic<int> pushedTaken{0};
  // While set, sessions run but push nothing (the publisher sees no sample yet).
  std::atomic<bool> hold{false};

  EngineState* Start(const char* handle, bool includeAudio, uintptr_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                     const char*) override {
    auto* s = new State{handle, includeAudio};
    live++;
    starts++;
    return reinterpret_cast<EngineState*>(s);
  }
  bool RunStep4(EngineState* es) override {
    using namespace std::chrono_literals;
    auto* s = reinterpret_cast<State*>(es);
    if (Push(*s, 0) != 1 && options_.requireFirstUnitTaken) return false;
    s->encoded = options_.rawFormat.empty();
    s->video = std::thread([this, s] {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 1; (options_.loop || i < options_.frames) && !s->stop; ++i) {
        std::this_thread::sleep_until(t0 + i * 33333us);
        Push(*s, i);
      }
    });
    if (s->includeAudio) {
      s->audio = std::thread([this, s] {
        std::vector<float> pcm(960 * 2);
        auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; (options_.loop || c < options_.audioChunks) && !s->stop; ++c) {
          for (int f = 0; f < 960; ++f) {
            float v = 0.5f * float(std::sin(2 * M_PI * options_.toneHz * double(c * 960 + f) / 48000.0));
            pcm[2 * f] = pcm[2 * f + 1] = v;
          }
          std::this_thread::sleep_until(t0 + c * 20ms);
          ingest::NativeMediaIngest::RecordAudioCallback(&ingest_, s->handle.c_str(),
                                                          1000000000 + int64_t(c) * 20000000, 48000, 2,
                                                          "audio/pcm-f32le", reinterpret_cast<const uint8_t*>(pcm.data()),
                                                          int32_t(pcm.size() * sizeof(float)));
        }
      });
    }
    return true;
  }
  void UpdateProfile(EngineState*, int32_t, int32_t, int32_t, int32_t) override { profileUpdates++; }
  void RequestKeyFrame(EngineState*) override { keyFrameRequests++; }
  void Stop(EngineState* es) override {
    auto* s = reinterpret_cast<State*>(es);
    s->stop = true;
    if (s->video.joinable()) s->video.join();
    if (s->audio.joinable()) s->audio.join();
    delete s;
    live--;
    stops++;
  }
  const char* LastError(EngineState*) override {
    return options_.encoderReady ? "" : "WINDOWS-MF-H264-POC-MARKER-2 no-h264-encoder-path-found";
  }
  const char* BackendName(EngineState*) override { return "windows-mf-h264-poc+software"; }
  const char* VideoGeometry(EngineState*) override { return ""; }
  const char* AudioPath(EngineState* es) override {
    return reinterpret_cast<State*>(es)->includeAudio ? "wasapi-loopback" : "";
  }
  bool BootstrapEntered(EngineState*) override { return true; }
  bool EncoderReady(EngineState*) override { return options_.encoderReady; }
  bool HasNativeEncodedVideo(EngineState* es) override { return reinterpret_cast<State*>(es)->encoded; }
  bool HasNativeAudioFeed(EngineState* es) override { return reinterpret_cast<State*>(es)->includeAudio; }

  std::atomic<int> profileUpdates{0};
  std::atomic<int> keyFrameRequests{0};

 private:
  struct State {
    std::string handle;
    bool includeAudio;
    std::atomic<bool> stop{false};
    std::atomic<bool> encoded{false};
    std::thread video, audio;
  };

  int32_t Push(State& s, int i) {
    if (hold) return 0;
    const int w = options_.width, h = options_.height;
    const int64_t ts = 1000000000 + int64_t(i) * 33333333;
    if (!options_.rawFormat.empty()) {
      auto frame = softwareencoder::testing::ScreenFrame(w, h, i);
      ingest::NativeMediaIngest::RecordVideoCallback(&ingest_, s.handle.c_str(), ts, w, h, w * 4,
                                                      options_.rawFormat.c_str(), frame.payload->data(),
                                                      int32_t(frame.payload->size()));
      return 0;
    }
    if (units.empty()) return -1;
    const auto& u = units[size_t(i) % units.size()];
    int32_t r = ingest::NativeMediaIngest::PushVideoCallback(&ingest_, s.handle.c_str(), ts, 33333333, w, h, "medium",
                                                             u.data(), int32_t(u.size()));
    if (r == 0) {
      ingest::NativeMediaIngest::RecordVideoCallback(&ingest_, s.handle.c_str(), ts, w, h, 0, "video/h264", u.data(),
                                                      int32_t(u.size()));
    }
    if (r == 1) pushedTaken++;
    return r;
  }

  ingest::NativeMediaIngest& ingest_;
  FakeNativeEngineOptions options_;
};

// One 1920x1080 display; no windows.
class FakeDisplays : public producers::DisplayProbe {
 public:
  bool DisplayExists(int64_t index) override { return index == 1; }
  std::optional<producers::WindowsRect> MonitorBounds(int64_t index) override {
    if (index != 1) return std::nullopt;
    return producers::WindowsRect{0, 0, 1920, 1080};
  }
  base::Result<bool> IsWindowHandleValid(uintptr_t) override { return false; }
};

}  // namespace velmora::capture::testing
