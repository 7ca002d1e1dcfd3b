// The choice of the desktop program's publisher transport, made once when the
// capture session service is built: in-process when the process is told to act
// as the capture helper, else through a helper process.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/env.h"
#include "internal/capture/model/publisher_transport.h"

namespace velmora::capture::transportchoice {

using TransportFactory = std::function<std::unique_ptr<NativePublisherTransport>()>;

// True when VL_DESKTOP_CAPTURE_HELPER_ACTIVE, trimmed, is exactly "1".
bool NativePublisherHelperProcess(const base::Env& env);

// The direct transport when the variable says so; otherwise the helper-process
// transport, or the direct one while this build has no helper-process factory.
std::unique_ptr<NativePublisherTransport> NewNativePublisherTransport(const base::Env& env,
                                                                      const TransportFactory& direct,
                                                                      const TransportFactory& helperProcess);

}  // namespace velmora::capture::transportchoice
