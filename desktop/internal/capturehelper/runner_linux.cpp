#include <csignal>

#include "internal/capturehelper/runner.h"

namespace velmora::capturehelper {

// X11 has no per-process scaling mode to switch on.
void ConfigureHelperDPIAwareness() {}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace velmora::capturehelper
