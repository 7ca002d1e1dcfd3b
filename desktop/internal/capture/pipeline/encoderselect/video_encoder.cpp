/*
 * Refuses each request for a software encoder with the error for awaiting encoded samples,
 * whatever the sample or session.
 */
#include "internal/capture/pipeline/encoderselect/video_encoder.h"

#include "internal/capture/pipeline/publisherstate/publisherstate.h"

namespace velmora::capture::encoderselect {

base::Result<std::unique_ptr<SoftwareVideoEncoder>> UnavailableSoftwareVideoEncoderFactory::Create(
    const mediabridge::NativeMediaSample&, const Session&) const {
  return ErrNativePublisherAwaitingEncodedSamples();
}

}  // namespace velmora::capture::encoderselect
