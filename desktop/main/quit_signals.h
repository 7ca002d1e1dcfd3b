// Turns the session's termination signals into an orderly quit, so the
// shut-down hook runs when the user's session ends or a supervisor stops us.
#pragma once

#include <functional>

namespace velmora::desktop {

// Calls onQuit on a thread of its own after the first termination signal.
void InstallQuitSignalHandler(std::function<void()> onQuit);

}  // namespace velmora::desktop
