#include "internal/updater/manifest.h"

#include <exception>
#include <sstream>

namespace velmora::updater {

base::Result<Manifest> DecodeManifest(std::string_view data) {
  base::Json value;
  try {
    // Stream extraction reads one value and leaves what follows it.
    std::istringstream in{std::string(data)};
    in >> value;
  } catch (const std::exception& e) {
    return base::Error::New(std::string("decode update manifest: ") + e.what());
  }
  return base::FromJson<Manifest>(value);
}

}  // namespace velmora::updater
