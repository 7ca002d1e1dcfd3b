/*
 * Starts the opener with a single argument and reports how the launch went, waiting at most about
 * launchWait. A detached thread waits for the process and stores its status in a shared block,
 * where the caller picks it up or, once the time is over, reports success.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/native/opener.h"

namespace velmora::native {

base::Error RunOpener(const Opener& opener, const std::string& arg) {
  if (base::HasPrefix(arg, "-")) return base::Error::New("refused to pass an option-like argument to the opener");
  base::SpawnOptions o;
  o.argv = {opener.program, arg};
  o.stdoutMode = base::Stdio::kNull;
  o.stderrMode = base::Stdio::kNull;
  auto spawned = base::Spawn(o);
  if (!spawned.ok()) return spawned.error();

  // A waiter thread owns the process, so one left running past the wait is
  // still reaped when it ends.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<int> status = base::Error::New("opener still running");
  };
  // Owned by both sides, since after a timeout the thread still writes here when this function has
  // long returned.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, process = std::shared_ptr<base::Process>(std::move(*spawned))] {
    auto status = process->Wait();
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->status = status;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(shared->mu);
  // The predicate ignores spurious wake-ups and also catches a process that ended before the wait
  // began.
  if (!shared->cv.wait_for(lock, opener.launchWait, [&] { return shared->done; })) return {};
  if (!shared->status.ok()) return shared->status.error();
  if (*shared->status != 0) {
    return base::Error::New(opener.program + " exited with status " + std::to_string(*shared->status));
  }
  return {};
}

}  // namespace velmora::native
