#include "internal/native/appid.h"

namespace velmora::native {

// Linux desktops group windows by the window class and the desktop entry the
// shell sets; there is no process-wide identity to set.
base::Error ConfigureWindowsAppUserModelID() { return base::Error(); }

}  // namespace velmora::native
