// Ten minutes of a 1920x1080 screen at 30 frames a second and of 20 ms
// system-audio chunks through the engine's callbacks, H.264 repair, Opus
// encoding, the desktop sender and its room transport into the recording
// room, faster than real time: the transport paces on a clock that this
// program moves along the media time instead of waiting for it. Prints the
// CPU time per frame over all threads, how much faster than real time the
// run was, and resident memory at the start, middle and end with its peak.
// Usage: velmora_pipeline_bench [media seconds, default 600]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/model/pacing_clock.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/registry.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/ingest/native_ingest.h"
#include "internal/capture/pipeline/producers/encoded_screen_testing.h"
#include "internal/room/recording_room.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int64_t kFrameNs = 1000000000 / kFps, kChunkNs = 20000000;
constexpr int kPoolFrames = 60, kIntraPeriod = 30;  // two IDR pictures in the replayed pool
constexpr int64_t kBitrate = 4000000;
// How far the writes may fall behind the pushes (in units) before the pushes
// wait for them: above what the paced writers hold back (priming and the
// shared start's lead, about 200 ms), below the transport's queues.
constexpr uint64_t kVideoWindow = 12, kAudioWindow = 40;
constexpr char kHandle[] = "windows-runtime:bench";

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One second of a 440 Hz stereo tone as 50 chunks of 20 ms: it loops without a seam.
std::vector<std::vector<float>> ToneChunks() {
  std::vector<std::vector<float>> chunks(50, std::vector<float>(960 * 2));
  for (size_t c = 0; c < chunks.size(); ++c) {
    for (size_t f = 0; f < 960; ++f) {
      float v = 0.4f * float(std::sin(2 * M_PI * 440.0 * double(c * 960 + f) / 48000.0));
      chunks[c][2 * f] = chunks[c][2 * f + 1] = v;
    }
  }
  return chunks;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t seconds = argc > 1 ? std::atoll(argv[1]) : 600;
  const int64_t frames = seconds * kFps, chunks = seconds * 1000000000 / kChunkNs;

  auto pool = capture::testing::EncodeScreenUnits(kWidth, kHeight, kPoolFrames, kIntraPeriod, kBitrate);
  if (!pool.ok()) {
    std::fprintf(stderr, "encode: %s\n", pool.error().message().c_str());
    return 1;
  }
  size_t poolBytes = 0;
  for (auto& u : *pool) poolBytes += u.size();
  const auto tone = ToneChunks();

  base::TempDir dir("pipeline-bench");
  base::MapEnv env;
  capture::ManualPacingClock clock;
  capture::CaptureRuntime::Options runtimeOptions;
  runtimeOptions.env = &env;
  runtimeOptions.pacingClock = &clock;
  capture::CaptureRuntime runtime(runtimeOptions);
  auto room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{dir.path() + "/room", false});
  runtime.Table<capture::desktopsender::DesktopSenderRoomClient>().Set(room);
  auto& senders = runtime.Table<capture::desktopsender::DesktopSenderRegistry>();
  auto& ingest = runtime.Table<capture::ingest::NativeMediaIngest>();

  // Nothing listens on the discard port: the preflight fails at once and is only logged.
  auto bootstrap = capture::desktopsender::ParseDesktopSenderBootstrapJSON(
      R"({"sessionId":"bench","transport":"livekit-room","ingestUrl":"ws://127.0.0.1:9","authToken":"bench-token",)"
      R"("publishPolicy":{"allowedProfiles":["high"],"defaultProfile":"high","audioAllowed":true},)"
      R"("includeVideo":true,"includeAudio":true,"video":{"activeProfile":"high","layers":[{"profile":"high",)"
      R"("width":1920,"height":1080,"fps":30,"bitrateKbps":4000,"codec":"h264","enabled":true}]}})",
      capture::capturelog::DisabledWriter());
  if (!bootstrap.ok() || !bootstrap->has_value()) return 1;
  if (auto err = senders.StartForHandle(base::Context::Background(), kHandle, **bootstrap)) {
    std::fprintf(stderr, "start sender: %s\n", err.message().c_str());
    return 1;
  }

  auto written = [&](const char* track) {
    auto t = room->Track(track);
    return t ? t->samples : 0;
  };
  auto videoGone = [&] {
    return written(capture::desktopsender::kVideoTrackName) + senders.StatsForHandle(kHandle).first.videoDropped;
  };
  // The engine pushes a unit every 33 ms, long after the sender's task took
  // the one before; pushing faster than real time, wait for that hand-over
  // too, or the sender's acceptance rule drops units a real engine never loses.
  auto handedOver = [&] {
    auto s = senders.StatsForHandle(kHandle).first;
    return s.videoSent + s.videoDropped;
  };
  // Waits (real time, bounded) until the writes are within the window of the pushes.
  uint64_t stalls = 0;
  auto keepUp = [&](const std::function<uint64_t()>& done, uint64_t pushed, uint64_t window) {
    if (done() + window >= pushed) return;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (done() + window < pushed) {
      if (std::chrono::steady_clock::now() > end) {
        stalls++;
        return;
      }
      std::this_thread::sleep_for(50us);
    }
  };

  const auto start = clock.Now();
  const int64_t firstTs = 1000000000;
  ResetPeak();
  const long rssStart = StatusKb("VmRSS");
  long rssMiddle = 0;
  std::vector<long> rssPerMinute;
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();

  int64_t v = 0, a = 0;
  int32_t taken = 0, refused = 0;
  while (v < frames || a < chunks) {
    const int64_t vt = v * kFrameNs, at = a * kChunkNs;
    const bool video = v < frames && (a >= chunks || vt <= at);
    const int64_t t = video ? vt : at;
    clock.Set(start + std::chrono::nanoseconds(t));
    if (video) {
      keepUp(handedOver, uint64_t(v), 0);
      keepUp(videoGone, uint64_t(v), kVideoWindow);
      const auto& unit = (*pool)[size_t(v) % pool->size()];
      int32_t r = capture::ingest::NativeMediaIngest::PushVideoCallback(
          &ingest, kHandle, firstTs + vt, kFrameNs, kWidth, kHeight, "high", unit.data(), int32_t(unit.size()));
      (r == 1 ? taken : refused)++;
      v++;
      if (v == frames / 2) rssMiddle = StatusKb("VmRSS");
      if (v % (60 * kFps) == 0) rssPerMinute.push_back(StatusKb("VmRSS"));
    } else {
      keepUp([&] { return written(capture::desktopsender::kAudioTrackName); }, uint64_t(a), kAudioWindow);
      const auto& pcm = tone[size_t(a) % tone.size()];
      capture::ingest::NativeMediaIngest::RecordAudioCallback(&ingest, kHandle, firstTs + at, 48000, 2,
                                                              "audio/pcm-f32le",
                                                              reinterpret_cast<const uint8_t*>(pcm.data()),
                                                              int32_t(pcm.size() * sizeof(float)));
      a++;
    }
  }
  // Let the paced writers reach the last units.
  for (int i = 0; i < 100 && (videoGone() < uint64_t(frames) ||
                              written(capture::desktopsender::kAudioTrackName) < uint64_t(chunks));
       ++i) {
    clock.Advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const long rssEnd = StatusKb("VmRSS"), rssPeak = StatusKb("VmHWM");
  auto stats = senders.StatsForHandle(kHandle).first;
  (void)senders.StopForHandle(kHandle);

  auto videoTrack = room->Track(capture::desktopsender::kVideoTrackName);
  auto audioTrack = room->Track(capture::desktopsender::kAudioTrackName);
  std::printf("pipeline: %lld s of %dx%d@%d H.264 (%zu-unit pool, %.1f KB a unit) and 20 ms audio through "
              "callbacks, repair, Opus, sender and room transport into the recording room\n",
              static_cast<long long>(seconds), kWidth, kHeight, kFps, pool->size(),
              double(poolBytes) / double(pool->size()) / 1024.0);
  std::printf("video units: pushed %lld, taken %d, refused %d, written %llu, dropped %llu (sender)\n",
              static_cast<long long>(frames), taken, refused,
              static_cast<unsigned long long>(videoTrack ? videoTrack->samples : 0),
              static_cast<unsigned long long>(stats.videoDropped));
  std::printf("audio packets: chunks %lld, written %llu, dropped %llu\n", static_cast<long long>(chunks),
              static_cast<unsigned long long>(audioTrack ? audioTrack->samples : 0),
              static_cast<unsigned long long>(stats.audioDropped));
  std::printf("wall %.1f s for %lld s of media: %.1fx real time; pushes that waited over 5 s for the writers: %llu\n",
              wall, static_cast<long long>(seconds), double(seconds) / wall, static_cast<unsigned long long>(stalls));
  std::printf("CPU over all threads: %.3f ms per video frame (with its 1.67 audio chunks), %.1f%% of one core at "
              "real time\n",
              cpu * 1000.0 / double(frames), cpu / double(seconds) * 100.0);
  std::printf("RSS: start %ld kB, middle %ld kB, end %ld kB, peak %ld kB; per minute:", rssStart, rssMiddle, rssEnd,
              rssPeak);
  for (long kb : rssPerMinute) std::printf(" %ld", kb);
  std::printf("\n");
  if (videoTrack && audioTrack) {
    std::printf("recorded: %s packets %s, %s duration %s s\n", std::filesystem::path(videoTrack->file).filename().c_str(),
                Run("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets "
                    "-of csv=p=0 '" + videoTrack->file + "'").c_str(),
                std::filesystem::path(audioTrack->file).filename().c_str(),
                Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + audioTrack->file + "'").c_str());
  }
  return 0;
}
