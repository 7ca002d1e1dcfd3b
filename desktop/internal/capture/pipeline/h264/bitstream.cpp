/*
 * Splits an H.264 access unit into NAL units and builds summaries, Annex-B output and parameter
 * set lists from them. ReadUnits decides between start codes and length prefixes for both
 * inspection and extraction, so the two agree on a payload's form. Normalisation inspects first
 * and rebuilds only what was read as length-prefixed. Units are views into the caller's payload,
 * which must outlive them; rebuilt streams and extracted sets are copies.
 */
#include "internal/capture/pipeline/h264/bitstream.h"

#include <algorithm>

namespace velmora::capture::h264 {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void AddTypes(H264BitstreamSummary& s, ByteView unit) {
  switch (NalUnitType(unit)) {
    case kNalSps: s.hasSPS = true; break;
    case kNalPps: s.hasPPS = true; break;
    case kNalIdr: s.hasIDR = true; break;
    case kNalAud: s.hasAUD = true; break;
    default: break;
  }
}

// The unit must not point into out, since growing the buffer would invalidate it.
void AppendUnit(Bytes& out, ByteView unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

// A run of length-prefixed units can carry start-code patterns in its
// lengths (any unit of 256 to 511 bytes begins with 00 00 01). It is read as
// AVCC when it covers the payload exactly, every unit has a valid NAL header
// and the payload does not open with a 4-byte start code.
bool PreferAvcc(ByteView payload, const std::vector<ByteView>& units) {
  // Read as a length, these bytes announce a one-byte unit: 00 00 00 01 09 would be a lone 09. The
  // start code wins.
  if (payload.size() >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1) return false;
  for (ByteView u : units) {
    // Reading u[0] relies on SplitH264AVCC rejecting zero lengths.
    if ((u[0] & 0x80) != 0 || NalUnitType(u) == 0) return false;
  }
  return true;
}

struct Units {
  std::vector<ByteView> units;
  bool annexB = false;
  bool avcc = false;
};

// The payload's units in the form it is read in: the declared one, else
// Annex-B first unless the payload is plainly length-prefixed.
Units ReadUnits(ByteView payload, H264Form declared) {
  // A declared form has no fallback: if the payload does not hold it, the result has no units and
  // neither flag.
  switch (declared) {
    case H264Form::kAnnexB: {
      std::vector<ByteView> annexB = SplitH264AnnexB(payload);
      if (annexB.empty()) return {};
      return {std::move(annexB), true, false};
    }
    case H264Form::kAvcc: {
      std::optional<std::vector<ByteView>> avcc = SplitH264AVCC(payload);
      if (!avcc) return {};
      return {std::move(*avcc), false, true};
    }
    case H264Form::kUnknown: break;
  }
  std::optional<std::vector<ByteView>> avcc = SplitH264AVCC(payload);
  if (avcc && PreferAvcc(payload, *avcc)) return {std::move(*avcc), false, true};
  std::vector<ByteView> annexB = SplitH264AnnexB(payload);
  if (!annexB.empty()) return {std::move(annexB), true, false};
  // Reached when the lengths fit but a header is invalid and no start code exists, as in 00 00 00
  // 02 80 01.
  if (avcc) return {std::move(*avcc), false, true};
  return {};
}

// Skips empty units just as the prepending loops do, so the reserved size matches what is written.
size_t AnnexBSize(const std::vector<Bytes>& units) {
  size_t n = 0;
  for (const auto& u : units) {
    if (!u.empty()) n += sizeof(kStartCode) + u.size();
  }
  return n;
}

}  // namespace

// A moved-out object still counts as owned, so its bytes must not be read again.
Bytes H264Bytes::TakeBuffer() && {
  if (isOwned_) return std::move(owned_);
  return Bytes(view_.begin(), view_.end());
}

std::vector<ByteView> SplitH264AnnexB(ByteView payload) {
  std::vector<ByteView> units;
  for (const velmora::h264::AnnexBUnit& u : velmora::h264::AnnexBUnits(payload)) units.push_back(u.nal);
  return units;
}

std::optional<std::vector<ByteView>> SplitH264AVCC(ByteView payload) {
  std::vector<ByteView> units;
  size_t off = 0;
  while (off < payload.size()) {
    if (payload.size() - off < 4) return std::nullopt;
    uint32_t len = uint32_t(payload[off]) << 24 | uint32_t(payload[off + 1]) << 16 |
                   uint32_t(payload[off + 2]) << 8 | uint32_t(payload[off + 3]);
    off += 4;
    // Compares with what remains instead of adding to off, which cannot overflow. For 00 00 00 05
    // 65 one byte remains and 5 is refused.
    if (len == 0 || len > payload.size() - off) return std::nullopt;
    units.push_back(payload.subspan(off, len));
    off += len;
  }
  if (units.empty()) return std::nullopt;
  return units;
}

bool H264StartsWithAnnexB(ByteView payload) {
  return payload.size() >= 4 && velmora::h264::StartsWithStartCode(payload);
}

H264BitstreamSummary InspectH264Bitstream(ByteView payload, H264Form declared) {
  H264BitstreamSummary s;
  if (payload.empty()) return s;
  s.byteLength = int64_t(payload.size());
  Units read = ReadUnits(payload, declared);
  std::vector<ByteView>& units = read.units;
  s.annexB = read.annexB;
  s.avcc = read.avcc;
  // With no form recognised, the whole payload counts as one unit and its first byte as the
  // header: 67 42 still reports an SPS.
  if (units.empty()) units.push_back(payload);
  s.nalUnits = int64_t(units.size());
  for (ByteView u : units) AddTypes(s, u);
  return s;
}

NormalizedH264 NormalizeH264Bitstream(ByteView payload, H264Form declared) {
  H264BitstreamSummary s = InspectH264Bitstream(payload, declared);
  // The returned bytes are then a view, valid only as long as the caller's payload.
  if (payload.empty() || s.annexB || !s.avcc) return {H264Bytes(payload), s};
  std::vector<ByteView> units = SplitH264AVCC(payload).value_or(std::vector<ByteView>{});
  size_t size = 0;
  for (ByteView u : units) size += sizeof(kStartCode) + u.size();
  Bytes out;
  out.reserve(size);
  for (ByteView u : units) AppendUnit(out, u);
  // Both flags now stand: avcc records the source form, annexB the output's. byteLength stays
  // right because each 4-byte length became a 4-byte start code.
  s.annexB = true;
  return {H264Bytes(std::move(out)), s};
}

H264ParameterSets ExtractH264ParameterSets(ByteView payload, H264Form declared) {
  H264ParameterSets sets;
  // Goes to ReadUnits directly, so an unrecognised payload yields no sets, unlike the one-unit
  // fallback of the summary.
  for (ByteView u : ReadUnits(payload, declared).units) {
    uint8_t type = NalUnitType(u);
    if (type == kNalSps) sets.sps.emplace_back(u.begin(), u.end());
    if (type == kNalPps) sets.pps.emplace_back(u.begin(), u.end());
  }
  sets.complete = !sets.sps.empty() && !sets.pps.empty();
  return sets;
}

H264Bytes PrependH264ParameterSetsAnnexB(ByteView payload, const std::vector<Bytes>& sps,
                                         const std::vector<Bytes>& pps) {
  if (payload.empty() || sps.empty() || pps.empty()) return H264Bytes(payload);
  Bytes out;
  out.reserve(AnnexBSize(sps) + AnnexBSize(pps) + payload.size());
  for (const auto& u : sps) {
    if (!u.empty()) AppendUnit(out, u);
  }
  for (const auto& u : pps) {
    if (!u.empty()) AppendUnit(out, u);
  }
  // Copied unconverted, so the payload should already be Annex-B to match the start codes written
  // before it.
  out.insert(out.end(), payload.begin(), payload.end());
  return H264Bytes(std::move(out));
}

}  // namespace velmora::capture::h264
