// Finding the capture helper executable, preparing its optional capture log,
// checking with a short probe run that the executable really serves the
// "native-publisher" command loop, and reading the tail of the capture log
// that the desktop program shows as the publisher's error text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"

namespace velmora::capture::helperdiscovery {

inline constexpr char kHelperExeEnv[] = "VL_DESKTOP_CAPTURE_HELPER_EXE";
inline constexpr char kHelperLogEnv[] = "VL_DESKTOP_CAPTURE_HELPER_LOG";
inline constexpr char kHelperTransportEnv[] = "VL_DESKTOP_CAPTURE_HELPER_TRANSPORT";
inline constexpr char kHelperTransportNativePublisher[] = "native-publisher";
inline constexpr char kHelperSwitch[] = "--vl-capture-helper";
inline constexpr auto kProbeTimeout = std::chrono::seconds(5);
// Lines kept by the log and standard-error tails.
inline constexpr size_t kTailLines = 8;

// The helper's names, searched in this order: the names the design fixes
// first, then this platform's own.
const std::vector<std::string>& HelperCandidateNames();
// The names looked up in "build/bin" under the working folder.
const std::vector<std::string>& BuildFolderCandidateNames();

struct HelperCommand {
  std::string path;
  std::vector<std::string> args;  // "--vl-capture-helper", "native-publisher"
};

// Brings a helper found in a source checkout up to date: returns the helper's
// path (rebuilt when needed), or an error; ErrHelperAlreadyCurrent() when it
// was current. Missing: no development check.
using DevCheck = std::function<base::Result<std::string>(const std::string& helper, const std::string& workingDir)>;
// Builds a helper in the source checkout above the working folder.
using DevBuild = std::function<base::Result<std::string>(const std::string& workingDir)>;
// Tells whether a path lies in a source checkout.
using DevRootOf = std::function<bool(const std::string& path)>;

struct SearchOptions {
  const base::Env* env = nullptr;  // the process environment when null
  std::string workingDir;          // the current working folder when empty
  // Helpers in the working folder and development rebuilds are trusted only
  // in a developer build.
  bool trustWorkingDir = false;
  DevCheck devCheck;
  DevBuild devBuild;
  DevRootOf inSourceCheckout;
};

// "helper binary is already current"
const base::Error& ErrHelperAlreadyCurrent();

// The helper executable and its arguments for the command loop, first hit
// wins: the environment override (trimmed, unchecked), beside the desktop
// executable, then (developer builds only) the working folder and its
// "build/bin", then a helper built in the source checkout.
base::Result<HelperCommand> ResolveWindowsCaptureHelperCommand(const std::string& desktopExe,
                                                               const SearchOptions& options = {});

// The capture log's path from the environment (trimmed), with its folder and
// file created; empty when none is set.
base::Result<std::string> ResolveHelperLogPath(const base::Env& env);

struct ProbeOptions {
  const base::Env* env = nullptr;  // the process environment when null
  std::chrono::milliseconds timeout = kProbeTimeout;
};

// Runs the helper's handshake and checks that it is ready for the
// "native-publisher" transport.
base::Error ProbeWindowsCaptureHelper(const std::string& helper, const std::string& logPath,
                                      const ProbeOptions& options = {});

// The last lines of the capture log joined by " | "; empty when the file is
// unreadable or empty.
std::string ReadHelperLogTail(const std::string& path);

// The environment handed to a helper: every variable of env followed by the
// extra "NAME=value" entries (a later entry replaces an earlier one).
std::vector<std::string> HelperEnvironment(const base::Env& env, const std::vector<std::string>& extra);

}  // namespace velmora::capture::helperdiscovery
