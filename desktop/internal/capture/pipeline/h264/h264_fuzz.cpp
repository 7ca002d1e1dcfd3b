// Fuzzes the H.264 splitting, normalising and repair helpers over arbitrary
// access units: units stay inside the payload, a normalised payload reads as
// the same units, and repair only ever prepends parameter sets.
#include <cstdint>
#include <cstdlib>

#include "internal/capture/pipeline/h264/bitstream.h"
#include "internal/capture/pipeline/h264/parameter_cache.h"

namespace {

using namespace velmora::capture::h264;

void CheckInside(const std::vector<ByteView>& units, ByteView payload) {
  for (auto u : units) {
    if (u.size() > payload.size()) std::abort();
    if (!u.empty() && (u.data() < payload.data() || u.data() + u.size() > payload.data() + payload.size())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView payload(data, size);
  CheckInside(SplitH264AnnexB(payload), payload);
  if (auto avcc = SplitH264AVCC(payload)) CheckInside(*avcc, payload);
  (void)H264StartsWithAnnexB(payload);

  for (H264Form form : {H264Form::kUnknown, H264Form::kAnnexB, H264Form::kAvcc}) {
    auto summary = InspectH264Bitstream(payload, form);
    if (summary.byteLength != static_cast<int64_t>(size)) std::abort();
    auto normalized = NormalizeH264Bitstream(payload, form);
    if (normalized.bytes.owned() && normalized.summary.nalUnits != summary.nalUnits) std::abort();

    auto sets = ExtractH264ParameterSets(payload, form);
    auto prepended = PrependH264ParameterSetsAnnexB(payload, sets.sps, sets.pps);
    if (prepended.view().size() < size) std::abort();
  }

  // Two units through one cache: the first may fill it, the second may use it.
  H264ParameterSetCache cache;
  size_t half = size / 2;
  auto first = cache.Repair("fuzz", payload.first(half));
  auto second = cache.Repair("fuzz", payload.subspan(half));
  if (first.bytes.view().size() < half || second.bytes.view().size() < size - half) std::abort();
  return 0;
}
