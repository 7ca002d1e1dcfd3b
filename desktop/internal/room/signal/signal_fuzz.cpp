// Server signal messages as they arrive on the socket: decoding must never
// throw or crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/room/signal/signal_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = velmora::room::DecodeSignalMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)msg;
  return 0;
}
