/*
 * Keeps retransmission SSRCs steady by editing SDP text and outgoing RTP headers. KeepRtxSsrcs
 * rewrites an offer against pairs that the caller holds from one offer to the next.
 * RtxSsrcsByPayloadType then reads an offer and its answer into a map from payload type to SSRC,
 * which RtxSsrcTable::Set loads and Apply uses packet by packet. The map has to come from the
 * rewritten offer, or packets would carry an SSRC the far end was not told.
 */
#include "internal/room/webrtc/rtx_ssrcs.h"

#include <charconv>
#include <set>
#include <string_view>
#include <vector>

namespace velmora::room {
namespace {

constexpr std::string_view kFid = "a=ssrc-group:FID ";
constexpr std::string_view kSsrc = "a=ssrc:";

// A whole unsigned 32-bit number at the start of text; its length in *used.
bool ReadSsrc(std::string_view text, uint32_t* value, size_t* used) {
  // Wider than the result, so 4294967296 parses and is then refused by the range check.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A sign or leading space fails too, and on failure the outputs stay untouched. Text after the
  // number is accepted, so callers check what follows it.
  if (ec != std::errc() || end == text.data() || v > UINT32_MAX) return false;
  *value = uint32_t(v);
  *used = size_t(end - text.data());
  return true;
}

// The lines of an SDP text, each with its line break.
std::vector<std::string_view> Lines(std::string_view sdp) {
  // The views point into sdp, which must outlive them; joined in order they give back the same
  // text.
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < sdp.size();) {
    const size_t end = sdp.find('\n', at);
    const size_t next = end == std::string_view::npos ? sdp.size() : end + 1;
    lines.push_back(sdp.substr(at, next - at));
    at = next;
  }
  return lines;
}

// What one m-section says about retransmission.
struct RtxSection {
  std::set<uint8_t> payloadTypes;  // of its "rtx/" rtpmap lines
  std::vector<uint32_t> rtxSsrcs;  // of its FID groups
};

// One entry per "m=" line, in order, even if it holds nothing, so that an index means the same
// section in offer and answer. Session lines before the first "m=" are skipped.
std::vector<RtxSection> RtxSections(std::string_view sdp) {
  constexpr std::string_view kRtpmap = "a=rtpmap:";
  std::vector<RtxSection> sections;
  for (std::string_view line : Lines(sdp)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 2) == "m=") {
      sections.emplace_back();
      continue;
    }
    if (sections.empty()) continue;
    uint32_t value = 0;
    size_t used = 0;
    if (line.substr(0, kRtpmap.size()) == kRtpmap) {
      std::string_view rest = line.substr(kRtpmap.size());
      // Payload types have 7 bits, hence the limit of 128. In "97 rtx/90000" the number takes 2
      // characters and the next 5 must be " rtx/".
      if (ReadSsrc(rest, &value, &used) && value < 128 && rest.substr(used, 5) == " rtx/") {
        sections.back().payloadTypes.insert(uint8_t(value));
      }
    } else if (line.substr(0, kFid.size()) == kFid) {
      std::string_view rest = line.substr(kFid.size());
      uint32_t rtx = 0;
      if (ReadSsrc(rest, &value, &used) && used < rest.size() && rest[used] == ' ' &&
          ReadSsrc(rest.substr(used + 1), &rtx, &used)) {
        sections.back().rtxSsrcs.push_back(rtx);
      }
    }
  }
  return sections;
}

}  // namespace

std::map<uint8_t, uint32_t> RtxSsrcsByPayloadType(const std::string& offer, const std::string& answer) {
  const std::vector<RtxSection> ours = RtxSections(offer), theirs = RtxSections(answer);
  std::map<uint8_t, uint32_t> out;
  std::set<uint8_t> ambiguous;
  for (size_t i = 0; i < ours.size(); ++i) {
    // With no group, or several, no single SSRC can be named for the section's payload types.
    if (ours[i].rtxSsrcs.size() != 1) continue;
    std::set<uint8_t> types = ours[i].payloadTypes;
    // An answer with fewer sections adds nothing here; the offer's own types still count.
    if (i < theirs.size()) types.insert(theirs[i].payloadTypes.begin(), theirs[i].payloadTypes.end());
    for (uint8_t pt : types) {
      auto [it, added] = out.emplace(pt, ours[i].rtxSsrcs.front());
      // Only noted here and erased after the loop; erasing at once would let a third section add
      // the type again. If 99 comes with 21 and then 22, it is dropped.
      if (!added && it->second != ours[i].rtxSsrcs.front()) ambiguous.insert(pt);
    }
  }
  for (uint8_t pt : ambiguous) out.erase(pt);
  return out;
}

void RtxSsrcTable::Set(const std::map<uint8_t, uint32_t>& ssrcs) {
  // Visits every slot, so types missing from the new map go back to 0. Each slot is stored on its
  // own: a concurrent Apply may meet old and new entries side by side, but never a half-written
  // SSRC.
  for (size_t pt = 0; pt < ssrcs_.size(); ++pt) {
    auto it = ssrcs.find(uint8_t(pt));
    ssrcs_[pt].store(it == ssrcs.end() ? 0 : it->second, std::memory_order_relaxed);
  }
}

bool RtxSsrcTable::Apply(uint8_t* packet, std::size_t size) const {
  if (size < 12 || (packet[0] >> 6) != 2) return false;
  // The mask drops the marker bit, so 0x80 | 97 still reads slot 97, and it keeps the index below
  // 128.
  const uint32_t want = ssrcs_[packet[1] & 0x7f].load(std::memory_order_relaxed);
  if (want == 0) return false;
  // The SSRC is in bytes 8 to 11 of the RTP header, most significant byte first.
  const uint32_t have = uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 | packet[11];
  if (have == want) return false;
  packet[8] = uint8_t(want >> 24);
  packet[9] = uint8_t(want >> 16);
  packet[10] = uint8_t(want >> 8);
  packet[11] = uint8_t(want);
  return true;
}

std::string KeepRtxSsrcs(const std::string& sdp, std::map<uint32_t, uint32_t>& pairs) {
  // The offer's own RTX SSRC -> the one to say instead.
  std::map<uint32_t, uint32_t> renamed;
  // Two passes: the renames are gathered from all groups first, so an "a=ssrc:" line is rewritten
  // even if it stands before its group.
  const std::vector<std::string_view> lines = Lines(sdp);
  for (std::string_view line : lines) {
    if (line.substr(0, kFid.size()) != kFid) continue;
    std::string_view rest = line.substr(kFid.size());
    uint32_t media = 0, rtx = 0;
    size_t used = 0;
    if (!ReadSsrc(rest, &media, &used) || used >= rest.size() || rest[used] != ' ') continue;
    rest = rest.substr(used + 1);
    if (!ReadSsrc(rest, &rtx, &used)) continue;
    // emplace leaves a known pair as it is, so the first RTX SSRC wins. With pairs {1: 2}, "FID 1
    // 3" records that 3 is to be written as 2.
    auto [known, added] = pairs.emplace(media, rtx);
    if (!added && known->second != rtx) renamed[rtx] = known->second;
  }
  if (renamed.empty()) return sdp;
  std::string out;
  out.reserve(sdp.size());
  for (std::string_view line : lines) {
    std::string_view prefix;
    std::string_view rest;
    if (line.substr(0, kFid.size()) == kFid) {
      // The media SSRC stays; the RTX SSRC after it is the one to rename.
      uint32_t media = 0;
      size_t used = 0;
      std::string_view ids = line.substr(kFid.size());
      if (ReadSsrc(ids, &media, &used) && used < ids.size() && ids[used] == ' ') {
        // The prefix runs through the space after the media SSRC: "a=ssrc-group:FID 1 3" splits
        // into "a=ssrc-group:FID 1 " and "3".
        prefix = line.substr(0, kFid.size() + used + 1);
        rest = ids.substr(used + 1);
      }
    } else if (line.substr(0, kSsrc.size()) == kSsrc) {
      prefix = line.substr(0, kSsrc.size());
      rest = line.substr(kSsrc.size());
    }
    uint32_t ssrc = 0;
    size_t used = 0;
    auto it = renamed.end();
    // An empty prefix marks a line with nothing to rename; it is copied whole, as is one whose
    // number does not parse or is not in renamed.
    if (!prefix.empty() && ReadSsrc(rest, &ssrc, &used) && (it = renamed.find(ssrc)) != renamed.end()) {
      out.append(prefix);
      out.append(std::to_string(it->second));
      // Whatever follows the old number, line break included, is kept.
      out.append(rest.substr(used));
    } else {
      out.append(line);
    }
  }
  return out;
}

}  // namespace velmora::room
