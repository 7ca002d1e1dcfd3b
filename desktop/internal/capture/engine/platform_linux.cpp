#include "internal/capture/engine/platform.h"

namespace velmora::capture::engine {
namespace {

class SystemPlatform : public Platform {
 public:
  EncoderEnumeration EnumerateH264Encoders(bool) override { return {}; }
  std::unique_ptr<ScreenGrabber> OpenGrabber(uintptr_t, int32_t) override { return nullptr; }
  std::unique_ptr<LoopbackDevice> OpenLoopback() override { return nullptr; }
};

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform() { return std::make_unique<SystemPlatform>(); }

}  // namespace velmora::capture::engine
