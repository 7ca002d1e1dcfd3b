/*
 * Turns a media sample's metadata into a JSON object for reporting.
 */
#include "internal/capture/model/media_sample.h"

namespace velmora::capture {

base::Json ToJson(const NativeMediaSample& s) {
  base::Json j = base::Json::object();
  j["kind"] = s.kind;
  j["timestamp"] = s.timestamp;
  j["width"] = s.width;
  j["height"] = s.height;
  j["stride"] = s.stride;
  j["sampleRate"] = s.sampleRate;
  j["channels"] = s.channels;
  j["format"] = s.format;
  // Taken from the field, not measured from the payload, so a null payload does no harm here.
  j["byteLength"] = s.byteLength;
  j["observedAt"] = base::FormatRfc3339NanoUtc(s.observedAt);
  return j;
}

}  // namespace velmora::capture
