// Child processes started from an argument vector (never through a shell).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::base {

enum class Stdio { kInherit, kNull, kPipe };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; unset: inherit
  std::string workingDir;  // empty: inherit
  Stdio stdinMode = Stdio::kNull;
  Stdio stdoutMode = Stdio::kInherit;
  Stdio stderrMode = Stdio::kInherit;
};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Pipe ends owned by this object (-1 when not piped).
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }
  void CloseStdin();

  // Waits for the exit; the status is the exit code, or 128 + signal number.
  Result<int> Wait();
  // The status when the child has exited, else nothing (does not block).
  std::optional<int> TryWait();
  Error Kill();

 private:
  friend Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options);
  Process() = default;
  int pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<int> status_;
};

// Starts the program; fails when it cannot be executed.
Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options);

// Runs a program to its end with output discarded and returns its status.
Result<int> RunToExit(const std::vector<std::string>& argv);

}  // namespace velmora::base
