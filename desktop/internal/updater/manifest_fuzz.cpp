// Fuzzes the feed's manifest decoder: any answer decodes or gives an error,
// and a manifest that decodes encodes to a text that decodes back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json_text.h"
#include "internal/updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  auto manifest = updater::DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest.ok()) return 0;
  auto again = updater::DecodeManifest(base::WriteJson(base::ToJson(*manifest)));
  if (!again.ok() || !(*again == *manifest)) std::abort();
  return 0;
}
