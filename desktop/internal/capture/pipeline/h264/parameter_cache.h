// The newest complete SPS/PPS pair seen on each runtime handle, and the repair
// that puts them in front of an IDR access unit that arrives without them, so
// that a receiver joining late can still decode from the next key frame.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/h264/bitstream.h"

namespace velmora::capture::h264 {

struct RepairedH264 {
  H264Bytes bytes;
  // Summary of the bytes as repaired.
  H264BitstreamSummary summary;
  // The cached parameter sets were put in front of the unit.
  bool recoveredParameterSets = false;
};

class H264ParameterSetCache {
 public:
  H264ParameterSetCache() = default;
  // The runtime's cache (runtime.Table<H264ParameterSetCache>()).
  explicit H264ParameterSetCache(CaptureRuntime&) {}

  // A copy of the handle's parameter sets, or nothing when none were seen.
  std::optional<H264ParameterSets> Lookup(std::string_view handle) const;

  // For an Annex-B access unit of the handle: a unit that carries both SPS and
  // PPS replaces the handle's entry; an IDR unit lacking either gets the
  // cached pair prepended when the handle has one.
  RepairedH264 Repair(std::string_view handle, ByteView unit);

 private:
  mutable std::mutex mu_;
  std::map<std::string, H264ParameterSets, std::less<>> entries_;
};


}  // namespace velmora::capture::h264
