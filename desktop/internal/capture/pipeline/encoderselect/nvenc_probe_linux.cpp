#include "internal/capture/pipeline/encoderselect/nvenc_probe.h"

namespace velmora::capture::encoderselect {

// Linux builds carry no NVIDIA encoder path: nothing here could use the
// runtime even where a driver is installed.
bool NvencRuntimePresent() { return false; }

}  // namespace velmora::capture::encoderselect
