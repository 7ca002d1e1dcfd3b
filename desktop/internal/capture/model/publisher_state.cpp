/*
 * Keeps one shared object for each not-ready error, so callers can match by identity.
 */
#include "internal/capture/model/publisher_state.h"

namespace velmora::capture {

const base::Error& ErrNativePublisherNotReady() {
  // Built on the first call; later calls return the same object.
  static const base::Error err = base::Error::New("desktop native publisher is not ready");
  return err;
}

const base::Error& ErrNativePublisherAwaitingEncodedSamples() {
  static const base::Error err =
      base::Error::New("native publisher is connected but runtime is not producing publishable encoded samples yet");
  return err;
}

}  // namespace velmora::capture
