#include "internal/room/webrtc/rtx_ssrcs.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace velmora::room {
namespace {

constexpr std::string_view kFid = "a=ssrc-group:FID ";
constexpr std::string_view kSsrc = "a=ssrc:";

// A whole unsigned 32-bit number at the start of text; its length in *used.
bool ReadSsrc(std::string_view text, uint32_t* value, size_t* used) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data() || v > UINT32_MAX) return false;
  *value = uint32_t(v);
  *used = size_t(end - text.data());
  return true;
}

}  // namespace

std::string KeepRtxSsrcs(const std::string& sdp, std::map<uint32_t, uint32_t>& pairs) {
  // The offer's own RTX SSRC -> the one to say instead.
  std::map<uint32_t, uint32_t> renamed;
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < sdp.size();) {
    const size_t end = sdp.find('\n', at);
    const size_t next = end == std::string::npos ? sdp.size() : end + 1;
    lines.push_back(std::string_view(sdp).substr(at, next - at));
    at = next;
  }
  for (std::string_view line : lines) {
    if (line.substr(0, kFid.size()) != kFid) continue;
    std::string_view rest = line.substr(kFid.size());
    uint32_t media = 0, rtx = 0;
    size_t used = 0;
    if (!ReadSsrc(rest, &media, &used) || used >= rest.size() || rest[used] != ' ') continue;
    rest = rest.substr(used + 1);
    if (!ReadSsrc(rest, &rtx, &used)) continue;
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
    if (!prefix.empty() && ReadSsrc(rest, &ssrc, &used) && (it = renamed.find(ssrc)) != renamed.end()) {
      out.append(prefix);
      out.append(std::to_string(it->second));
      out.append(rest.substr(used));
    } else {
      out.append(line);
    }
  }
  return out;
}

}  // namespace velmora::room
