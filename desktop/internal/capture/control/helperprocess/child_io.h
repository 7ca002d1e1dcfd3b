// The few process and pipe operations the helper-process transport needs
// beyond spawning, behind a narrow interface for each platform.
#pragma once

#include <chrono>
#include <cstddef>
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

// A signal, raised once, that ends a reader blocked in ReadUnlessStopped.
class ReadStop {
 public:
  ReadStop();
  ~ReadStop();
  ReadStop(const ReadStop&) = delete;
  ReadStop& operator=(const ReadStop&) = delete;
  void Raise();

 private:
  friend long ReadUnlessStopped(int fd, const ReadStop& stop, char* buf, size_t n);
  int fds_[2] = {-1, -1};
};

// Reads up to n bytes of fd, waiting for them until stop is raised: the
// count, 0 at the end of input or once stopped, -1 with errno set. For a pipe
// that another process (a helper's own child) may keep open after the helper
// ended.
long ReadUnlessStopped(int fd, const ReadStop& stop, char* buf, size_t n);

// Writes all of data to a non-blocking descriptor, waiting at most limit for
// room; partial tells whether some but not all of it went out.
base::Error WriteAll(int fd, std::string_view data, std::chrono::milliseconds limit, bool& partial);

}  // namespace velmora::capture::helperprocess::childio
