// The few process and pipe operations the helper-process transport needs
// beyond spawning, behind a narrow interface for each platform.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::capture::helperprocess::childio {

// Writing to a helper that has gone away fails instead of ending this process.
void IgnoreBrokenPipes();

// Waits until the child has ended without reaping it, so that it can still be
// killed safely until its owner reaps it. Returns the exit's error text
// ("exit status 1", "signal: killed"), empty for a clean exit.
std::string AwaitExit(int pid);

base::Error SetNonBlocking(int fd);

// Writes all of data to a non-blocking descriptor, waiting at most limit for
// room; partial tells whether some but not all of it went out.
base::Error WriteAll(int fd, std::string_view data, std::chrono::milliseconds limit, bool& partial);

}  // namespace velmora::capture::helperprocess::childio
