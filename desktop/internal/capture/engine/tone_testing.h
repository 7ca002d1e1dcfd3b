// A tone played into the default PulseAudio sink (the test services' null
// sink, whose monitor the loopback capture records), and the pitch found in
// captured or decoded samples. For tests on this system.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "internal/base/process.h"

namespace velmora::capture::testing {

// Plays `seconds` of a stereo sine of `hz` through pacat; null when pacat cannot start.
inline std::unique_ptr<base::Process> PlayTone(double hz, double seconds) {
  base::SpawnOptions o;
  o.argv = {"pacat", "--playback", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"};
  o.stdinMode = base::Stdio::kPipe;
  auto p = base::Spawn(o);
  if (!p.ok()) return nullptr;
  std::vector<float> tone(size_t(48000 * seconds) * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / 48000.0));
  }
  const char* bytes = reinterpret_cast<const char*>(tone.data());
  size_t left = tone.size() * sizeof(float);
  while (left > 0) {
    ssize_t n = write((*p)->stdinFd(), bytes, left);
    if (n <= 0) break;
    bytes += n;
    left -= size_t(n);
  }
  (*p)->CloseStdin();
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
