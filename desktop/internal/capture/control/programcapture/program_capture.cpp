/*
 * Prepares a capture runtime at start-up: one call registers a room client in the runtime's table,
 * the other builds a publisher transport over the same runtime, whose reported capabilities come
 * from that runtime's environment and not from a running session service.
 */
#include "internal/capture/control/programcapture/program_capture.h"

#include "internal/capture/control/session/service.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/directtransport/direct_transport.h"
#include "internal/room/network/network_room.h"

namespace velmora::capture::programcapture {

void UseNetworkRoomClient(CaptureRuntime& runtime) {
  runtime.Table<desktopsender::DesktopSenderRoomClient>().Use(room::NewNetworkRoomClient());
}

std::unique_ptr<NativePublisherTransport> NewInProcessTransport(CaptureRuntime& runtime) {
  return directtransport::NewDirectNativePublisherTransport(runtime,
                                                            session::WindowsAdapterCapabilities(runtime.env()));
}

}  // namespace velmora::capture::programcapture
