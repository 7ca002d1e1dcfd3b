/*
 * Arm starts the wait, and Admit drops samples until a self-contained one ends it. The gate takes
 * no lock of its own: NetworkLocalTrack calls both under its mutex.
 */
#include "internal/room/key_frame_gate.h"

#include "internal/base/strings.h"
#include "internal/h264/annexb.h"

namespace velmora::room {

namespace {

bool H264SelfContained(std::span<const uint8_t> au) {
  const h264::NalTypeSet types = h264::AnnexBNalTypes(au);
  return types.Has(h264::kNalIdr) && types.Has(h264::kNalSps) && types.Has(h264::kNalPps);
}

}  // namespace

bool IsSelfContainedSample(const std::string& mimeType, std::span<const uint8_t> sample) {
  const std::string mime = base::ToLower(mimeType);
  if (mime == "video/h264") return H264SelfContained(sample);
  // VP8 payload header: bit 0 of the first byte is clear on a key frame.
  if (mime == "video/vp8") return !sample.empty() && (sample[0] & 1) == 0;
  return true;
}

KeyFrameGate::KeyFrameGate(std::string mimeType, Clock now)
    : mime_(base::ToLower(std::move(mimeType))), video_(mime_.rfind("video/", 0) == 0),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool KeyFrameGate::Arm() {
  if (!video_) return false;
  waiting_ = true;
  // True tells the caller to request a key frame now, so the repeat interval counts from here:
  // armed at 100 s, a delta at 101.1 s asks again, one at 101.2 s does not.
  lastRequest_ = now_();
  return true;
}

KeyFrameGate::Verdict KeyFrameGate::Admit(std::span<const uint8_t> sample) {
  if (!waiting_) return {};
  if (IsSelfContainedSample(mime_, sample)) {
    waiting_ = false;
    return {};
  }
  // Arm leaves this count alone, so it adds up over all bindings.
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
