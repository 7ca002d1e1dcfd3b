#include "internal/room/key_frame_gate.h"

#include <cctype>

namespace velmora::room {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool H264SelfContained(std::span<const uint8_t> au) {
  bool idr = false, sps = false, pps = false;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    switch (au[i + 3] & 0x1f) {
      case 5: idr = true; break;
      case 7: sps = true; break;
      case 8: pps = true; break;
      default: break;
    }
    i += 3;
  }
  return idr && sps && pps;
}

}  // namespace

bool IsSelfContainedSample(const std::string& mimeType, std::span<const uint8_t> sample) {
  const std::string mime = Lower(mimeType);
  if (mime == "video/h264") return H264SelfContained(sample);
  // VP8 payload header: bit 0 of the first byte is clear on a key frame.
  if (mime == "video/vp8") return !sample.empty() && (sample[0] & 1) == 0;
  return true;
}

KeyFrameGate::KeyFrameGate(std::string mimeType, Clock now)
    : mime_(Lower(std::move(mimeType))), video_(mime_.rfind("video/", 0) == 0),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool KeyFrameGate::Arm() {
  if (!video_) return false;
  waiting_ = true;
  lastRequest_ = now_();
  return true;
}

KeyFrameGate::Verdict KeyFrameGate::Admit(std::span<const uint8_t> sample) {
  if (!waiting_) return {};
  if (IsSelfContainedSample(mime_, sample)) {
    waiting_ = false;
    return {};
  }
  ++dropped_;
  Verdict v{false, false};
  auto now = now_();
  if (now - lastRequest_ >= kRepeat) {
    lastRequest_ = now;
    v.requestKeyFrame = true;
  }
  return v;
}

}  // namespace velmora::room
