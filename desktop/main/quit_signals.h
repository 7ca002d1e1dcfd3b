// Turns the session's termination signals into an orderly quit, so the
// shut-down hook runs when the user's session ends or a supervisor stops us.
#pragma once

#include <functional>
#include <thread>

#include "internal/base/error.h"

namespace velmora::desktop {

// Owns the signal handlers and the thread that answers them; one per process.
// Its end puts the signals' default actions back and joins the thread (after
// a quit call that is still running), so nothing outlives the program's
// objects.
class QuitSignals {
 public:
  QuitSignals() = default;
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Calls onQuit on the thread of its own after the first termination signal.
  // Fails, leaving the signals' default actions in place, when the signal pipe
  // or a handler cannot be set up, or when handlers are already installed.
  [[nodiscard]] base::Error Install(std::function<void()> onQuit);

 private:
  void Uninstall();

  bool installed_ = false;
  std::thread thread_;
};

}  // namespace velmora::desktop
