// Turns the session's termination signals into an orderly quit, so the
// shut-down hook runs when the user's session ends or a supervisor stops us.
#pragma once

#include <functional>

#include "internal/base/error.h"

namespace velmora::desktop {

// Calls onQuit on a thread of its own after the first termination signal.
// Fails, leaving the signals' default actions in place, when the signal pipe
// or a handler cannot be set up.
[[nodiscard]] base::Error InstallQuitSignalHandler(std::function<void()> onQuit);

}  // namespace velmora::desktop
