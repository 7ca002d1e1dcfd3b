// Frames per second of the software encoder on dense screen content.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"

namespace velmora::capture::softwareencoder {
namespace {

void BM_EncodeScreen(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  std::vector<NativeMediaSample> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(testing::ScreenFrame(width, height, i));
  Session session;
  session.targetWidth = width;
  session.targetHeight = height;
  session.targetFrameRate = 30;
  // The third argument turns rate control's frame skipping on (as in use) or
  // off (every frame encoded).
  auto encoder = WindowsOpenH264EncoderFactory({.frameSkip = state.range(2) != 0}).Create(frames[0], session);
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().message().c_str());
    return;
  }
  size_t i = 0, bytes = 0, skipped = 0;
  for (auto _ : state) {
    auto unit = (*encoder)->Encode(frames[i++ % frames.size()], width, height);
    if (!unit.ok()) {
      state.SkipWithError(unit.error().message().c_str());
      break;
    }
    bytes += unit->size();
    skipped += unit->empty();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Rate control drops frames it cannot afford; those cost less than encoded ones.
  state.counters["skipped"] = benchmark::Counter(double(skipped));
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(1, state.iterations())));
}

BENCHMARK(BM_EncodeScreen)
    ->ArgNames({"width", "height", "frameSkip"})
    ->Args({1920, 1080, 0})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velmora::capture::softwareencoder

BENCHMARK_MAIN();
