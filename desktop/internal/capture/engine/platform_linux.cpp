/*
 * Joins the Linux layers into one platform object that keeps no state: each call forwards to a
 * layer's factory and passes ownership of the result on.
 */
#include "internal/capture/engine/platform.h"
#include "internal/capture/engine/platform_linux.h"

namespace velmora::capture::engine {
namespace {

class SystemPlatform : public Platform {
 public:
  // There are no hardware encoder transforms on this system.
  EncoderEnumeration EnumerateH264Encoders(bool hardware) override {
    // The empty enumeration carries kSOk: none found, not a failure.
    return hardware ? EncoderEnumeration{} : EnumerateOpenH264Encoders();
  }
  std::unique_ptr<ScreenGrabber> OpenGrabber(uintptr_t window, int32_t displayIndex) override {
    return NewXcbGrabber(window, displayIndex);
  }
  std::unique_ptr<LoopbackDevice> OpenLoopback() override { return NewPulseLoopback(); }
};

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform() { return std::make_unique<SystemPlatform>(); }

}  // namespace velmora::capture::engine
