// The one reader of H.264 Annex-B byte streams: where its start codes stand
// and which NAL units lie between them. The capture pipeline, the native
// engine and the room clients all read access units through it, so every
// one of them draws the same line between a start code and a unit.
//
// The rules:
//   - A start code is 00 00 01; a zero byte right before it makes it the
//     4-byte form 00 00 00 01 (that zero belongs to the code, not to the unit
//     before it). Codes are recognised up to the last byte of the payload.
//   - A unit runs from the byte after its start code to the next start code
//     or the end. A code with nothing after it (another code follows at once,
//     or the payload ends) gives no unit, so units are never empty.
//   - Bytes before the first start code are not a unit.
//   - Zero bytes at the end of a unit that are not part of the next start code
//     stay in the unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::h264 {

using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;
inline constexpr uint8_t kNalAud = 9;

// The low five bits of the unit's first byte; 0 for an empty unit.
inline uint8_t NalUnitType(ByteView unit) { return unit.empty() ? 0 : unit[0] & 0x1f; }

struct StartCode {
  size_t offset = 0;  // where the code begins
  size_t length = 0;  // 3 or 4

  size_t end() const { return offset + length; }
};

// The first start code that begins at or after `from`.
std::optional<StartCode> FindStartCode(ByteView payload, size_t from = 0);

// The payload opens with a start code of either form.
bool StartsWithStartCode(ByteView payload);

struct AnnexBUnit {
  ByteView startCode;  // the 3 or 4 bytes in front of the unit
  ByteView nal;        // the unit itself, from its header byte; never empty

  uint8_t type() const { return NalUnitType(nal); }
  // The start code and the unit as one view.
  ByteView withStartCode() const { return {startCode.data(), startCode.size() + nal.size()}; }
};

// Every unit of the payload in stream order, as views into it.
std::vector<AnnexBUnit> AnnexBUnits(ByteView payload);

// Which NAL unit types (0 to 31) a payload's units have.
class NalTypeSet {
 public:
  void Add(uint8_t type) { bits_ |= uint32_t(1) << (type & 0x1f); }
  bool Has(uint8_t type) const { return (bits_ >> (type & 0x1f)) & 1; }
  bool empty() const { return bits_ == 0; }

 private:
  uint32_t bits_ = 0;
};

NalTypeSet AnnexBNalTypes(ByteView payload);

}  // namespace velmora::h264
