// The process's application identity, which the desktop's notifications and
// task grouping use.
#pragma once

#include "internal/base/error.h"

namespace velmora::native {

inline constexpr const char* kAppUserModelID = "Velmora.Desktop";

// Sets the process's application identity to kAppUserModelID.
base::Error ConfigureWindowsAppUserModelID();

}  // namespace velmora::native
