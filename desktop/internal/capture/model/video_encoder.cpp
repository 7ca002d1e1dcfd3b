/*
 * Refuses every request for an encoder with the awaiting-encoded-samples error, whatever sample
 * and session are passed.
 */
#include "internal/capture/model/video_encoder.h"

namespace velmora::capture {

base::Result<std::unique_ptr<SoftwareVideoEncoder>> UnavailableSoftwareVideoEncoderFactory::Create(
    const NativeMediaSample&, const Session&) const {
  return ErrNativePublisherAwaitingEncodedSamples();
}

}  // namespace velmora::capture
