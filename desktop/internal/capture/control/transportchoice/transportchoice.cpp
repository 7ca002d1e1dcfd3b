/*
 * Reads one environment variable and calls one of two factories, so the transport that is not
 * chosen is not even built.
 */
#include "internal/capture/control/transportchoice/transportchoice.h"

#include "internal/base/strings.h"

namespace velmora::capture::transportchoice {

bool NativePublisherHelperProcess(const base::Env& env) {
  return base::TrimSpace(env.Get(kCaptureHelperActiveEnv)) == "1";
}

std::unique_ptr<NativePublisherTransport> NewNativePublisherTransport(const base::Env& env,
                                                                      const TransportFactory& direct,
                                                                      const TransportFactory& helperProcess) {
  // An empty factory tests false, which sends a null helperProcess to direct.
  if (NativePublisherHelperProcess(env) || !helperProcess) return direct();
  return helperProcess();
}

}  // namespace velmora::capture::transportchoice
