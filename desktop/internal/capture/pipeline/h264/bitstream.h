// Pure helpers over one H.264 access unit: recognising its form (Annex-B start
// codes or 4-byte length prefixes), listing and classifying its NAL units,
// converting length-prefixed units to Annex-B and lifting out or putting back
// the sequence and picture parameter sets. Nothing here keeps state; lists of
// units are views into the caller's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/h264/annexb.h"

namespace velmora::capture::h264 {

using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

using velmora::h264::kNalAud;
using velmora::h264::kNalIdr;
using velmora::h264::kNalPps;
using velmora::h264::kNalSps;
using velmora::h264::NalUnitType;

// The form a producer declares for its access units. A payload can read
// both ways (a 256 to 511 byte unit's length begins 00 00 01; Annex-B bytes
// can happen to chain as lengths), so a known producer's form decides and
// the bytes are only read for a form when the producer is unknown.
enum class H264Form { kUnknown, kAnnexB, kAvcc };

struct H264BitstreamSummary {
  int64_t byteLength = 0;
  bool annexB = false;
  bool avcc = false;
  int64_t nalUnits = 0;
  bool hasSPS = false;
  bool hasPPS = false;
  bool hasIDR = false;
  bool hasAUD = false;

  bool operator==(const H264BitstreamSummary&) const = default;
};

// Bytes that are either a view of the caller's payload (when nothing had to
// change) or a buffer of their own.
class H264Bytes {
 public:
  explicit H264Bytes(ByteView view) : view_(view) {}
  explicit H264Bytes(Bytes owned) : owned_(std::move(owned)), isOwned_(true) {}

  ByteView view() const { return isOwned_ ? ByteView(owned_) : view_; }
  bool owned() const { return isOwned_; }
  // The bytes as a buffer of the caller's own: an owned buffer is moved out, a view is copied.
  Bytes TakeBuffer() &&;

 private:
  ByteView view_;
  Bytes owned_;
  bool isOwned_ = false;
};

// The units of an Annex-B payload without their start codes, read by the
// rules of internal/h264/annexb.h; a payload without a start code gives none.
std::vector<ByteView> SplitH264AnnexB(ByteView payload);

// Units of a payload made entirely of 4-byte big-endian lengths and their
// bytes; nothing when a length is zero, runs past the end or leaves bytes over.
std::optional<std::vector<ByteView>> SplitH264AVCC(ByteView payload);

// At least 4 bytes beginning with a start code.
bool H264StartsWithAnnexB(ByteView payload);

// A payload of the declared form is read in that form only; one that does
// not hold it counts as one unit of neither form. Of an unknown producer,
// Annex-B is tried first, then AVCC, except that a payload that is exactly a
// run of length-prefixed units with valid NAL headers, and does not open with
// 00 00 00 01, reads as AVCC even where its lengths look like start codes.
H264BitstreamSummary InspectH264Bitstream(ByteView payload, H264Form declared);

struct NormalizedH264 {
  H264Bytes bytes;
  H264BitstreamSummary summary;
};

// An AVCC payload rebuilt with 4-byte start codes; anything else as it is.
NormalizedH264 NormalizeH264Bitstream(ByteView payload, H264Form declared);

struct H264ParameterSets {
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
  // Both lists hold at least one unit.
  bool complete = false;
};

// Copies of every SPS and PPS unit in stream order (none from a payload that
// reads in neither form).
H264ParameterSets ExtractH264ParameterSets(ByteView payload, H264Form declared);

// The SPS and PPS units, each behind 00 00 00 01, followed by the payload as
// it is; the payload alone unless it and both lists are non-empty.
H264Bytes PrependH264ParameterSetsAnnexB(ByteView payload, const std::vector<Bytes>& sps,
                                         const std::vector<Bytes>& pps);

}  // namespace velmora::capture::h264
