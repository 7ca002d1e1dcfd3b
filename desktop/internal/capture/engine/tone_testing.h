// A tone played into the default PulseAudio sink (the test services' null
// sink, whose monitor the loopback capture records), and the pitch found in
// captured or decoded samples. For tests on this system.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "internal/base/process.h"

namespace velmora::capture::testing {

// Says why the test sound server cannot be used, or "" when it answers.
inline std::string SoundServerProblem() {
  const char* server = std::getenv("PULSE_SERVER");
  auto status = base::RunToExit({"pactl", "info"});
  if (status.ok() && *status == 0) return "";
  return std::string("the test sound server (PULSE_SERVER=") + (server ? server : "unset") +
         ") does not answer: it was not started or it ended";
}

// Plays `seconds` of a stereo sine of `hz` through pacat. Null when pacat
// cannot start or takes only part of the tone; that is a test failure saying
// whether the sound server went away (a pacat that lost its server must not
// end the test by a broken pipe).
inline std::unique_ptr<base::Process> PlayTone(double hz, double seconds) {
  ::signal(SIGPIPE, SIG_IGN);
  base::SpawnOptions o;
  o.argv = {"pacat", "--playback", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"};
  o.stdinMode = base::Stdio::kPipe;
  auto p = base::Spawn(o);
  if (!p.ok()) {
    ADD_FAILURE() << "pacat did not start: " << p.error().message();
    return nullptr;
  }
  std::vector<float> tone(size_t(48000 * seconds) * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / 48000.0));
  }
  const char* bytes = reinterpret_cast<const char*>(tone.data());
  const size_t total = tone.size() * sizeof(float);
  size_t left = total;
  while (left > 0) {
    ssize_t n = write((*p)->stdinFd(), bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= size_t(n);
  }
  (*p)->CloseStdin();
  if (left > 0) {
    auto status = (*p)->Wait();
    const std::string problem = SoundServerProblem();
    ADD_FAILURE() << "pacat took " << (total - left) << " of " << total << " tone bytes and ended (status "
                  << (status.ok() ? *status : -1) << "): "
                  << (problem.empty() ? std::string("the sound server still answers") : problem);
    return nullptr;
  }
  return std::move(*p);
}

struct Pitch {
  double hz = 0;       // median over the loud windows
  size_t windows = 0;  // 20 ms windows whose peak was above the threshold
};

// The pitch of mono 48 kHz samples from their zero crossings, window by
// window of 20 ms, over the windows whose peak is above minPeak.
inline Pitch MedianPitch(const float* samples, size_t count, float minPeak = 0.2f) {
  constexpr size_t kWindow = 960;
  std::vector<double> pitches;
  for (size_t at = 0; at + kWindow <= count; at += kWindow) {
    float peak = 0;
    int crossings = 0;
    for (size_t i = at; i < at + kWindow; ++i) {
      peak = std::max(peak, std::fabs(samples[i]));
      if (i > at && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    if (peak > minPeak) pitches.push_back(crossings / 2.0 / 0.02);
  }
  if (pitches.empty()) return {};
  std::sort(pitches.begin(), pitches.end());
  return {pitches[pitches.size() / 2], pitches.size()};
}

}  // namespace velmora::capture::testing
