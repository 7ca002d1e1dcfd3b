// What both programs give their capture runtime at start: the networked room
// client that desktop senders join rooms with, and the in-process publisher
// transport (the desktop program's direct transport, the helper's only one).
#pragma once

#include <memory>

#include "internal/capture/model/publisher_transport.h"
#include "internal/capture/model/runtime.h"

namespace velmora::capture::programcapture {

// Makes the networked room client the runtime's choice wherever the
// configuration asks for no recording room.
void UseNetworkRoomClient(CaptureRuntime& runtime);

// The in-process transport over the runtime, reporting the platform adapter's
// capabilities.
std::unique_ptr<NativePublisherTransport> NewInProcessTransport(CaptureRuntime& runtime);

}  // namespace velmora::capture::programcapture
