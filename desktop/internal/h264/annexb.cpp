/*
 * Finds Annex-B start codes and cuts a payload into NAL units that are views into the caller's
 * bytes, valid only as long as those are. AnnexBUnits drives FindStartCode from code to code, and
 * AnnexBNalTypes reads the units it returns.
 */
#include "internal/h264/annexb.h"

namespace velmora::h264 {

std::optional<StartCode> FindStartCode(ByteView p, size_t from) {
  for (size_t i = from; i + 2 < p.size(); ++i) {
    if (p[i + 2] > 1) {
      i += 2;  // no code can begin at i, i + 1 or i + 2
      continue;
    }
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    // In 00 00 00 01 searched from 0 the match is at i = 1, so the code is reported at offset 0
    // with length 4.
    if (i > from && p[i - 1] == 0) return StartCode{i - 1, 4};
    return StartCode{i, 3};
  }
  return std::nullopt;
}

bool StartsWithStartCode(ByteView p) {
  if (p.size() < 3 || p[0] != 0 || p[1] != 0) return false;
  return p[2] == 1 || (p.size() >= 4 && p[2] == 0 && p[3] == 1);
}

std::vector<AnnexBUnit> AnnexBUnits(ByteView payload) {
  std::vector<AnnexBUnit> units;
  std::optional<StartCode> code = FindStartCode(payload);
  while (code) {
    std::optional<StartCode> next = FindStartCode(payload, code->end());
    const size_t end = next ? next->offset : payload.size();
    if (code->end() < end) {
      units.push_back({payload.subspan(code->offset, code->length), payload.subspan(code->end(), end - code->end())});
    }
    code = next;
  }
  return units;
}

NalTypeSet AnnexBNalTypes(ByteView payload) {
  NalTypeSet types;
  for (const AnnexBUnit& u : AnnexBUnits(payload)) types.Add(u.type());
  return types;
}

}  // namespace velmora::h264
