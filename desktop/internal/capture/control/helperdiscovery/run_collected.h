// Runs a program to its end (or its time limit) with standard output and
// error collected together in arrival order.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace velmora::capture::helperdiscovery {

struct RunOutcome {
  bool timedOut = false;
  base::Error runError;  // start failure or a non-zero exit ("exit status N")
  std::string output;    // at most maxOutput bytes
};

RunOutcome RunCollected(const base::SpawnOptions& options, std::chrono::milliseconds timeout, size_t maxOutput);

}  // namespace velmora::capture::helperdiscovery
