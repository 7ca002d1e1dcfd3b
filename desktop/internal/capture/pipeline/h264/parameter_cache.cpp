/*
 * Keeps the latest complete SPS/PPS pair per handle and puts it back in front of IDR units that
 * lack it. Lookup copies the entry out, so Repair builds the repaired unit without holding the
 * mutex.
 */
#include "internal/capture/pipeline/h264/parameter_cache.h"

namespace velmora::capture::h264 {

std::optional<H264ParameterSets> H264ParameterSetCache::Lookup(std::string_view handle) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

RepairedH264 H264ParameterSetCache::Repair(std::string_view handle, ByteView unit) {
  H264ParameterSets sets = ExtractH264ParameterSets(unit, H264Form::kAnnexB);
  if (sets.complete) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::string(handle), std::move(sets));
    return {H264Bytes(unit), InspectH264Bitstream(unit, H264Form::kAnnexB), false};
  }
  H264BitstreamSummary summary = InspectH264Bitstream(unit, H264Form::kAnnexB);
  // A unit without an IDR passes through unchanged, even if cached sets exist.
  if (!summary.hasIDR) return {H264Bytes(unit), summary, false};
  std::optional<H264ParameterSets> cached = Lookup(handle);
  if (!cached || !cached->complete) return {H264Bytes(unit), summary, false};
  H264Bytes repaired = PrependH264ParameterSetsAnnexB(unit, cached->sps, cached->pps);
  // Inspected again because the prepended sets change the unit's SPS and PPS flags.
  H264BitstreamSummary after = InspectH264Bitstream(repaired.view(), H264Form::kAnnexB);
  return {std::move(repaired), after, true};
}

}  // namespace velmora::capture::h264
