// The publisher transport that runs capture in a separate helper process, so
// that a fault in the capture stack ends only that process. It starts the
// helper on the first prepare that needs one and keeps it for later sessions,
// sends commands as JSON lines on its standard input, merges the state events
// from its standard output, keeps the last lines of its standard error as
// diagnostics, and stops or kills it when a capture stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/base/env.h"
#include "internal/capture/control/helperdiscovery/discovery.h"
#include "internal/capture/model/publisher_transport.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/helper/protocol/protocol.h"

namespace velmora::capture::helperprocess {

inline constexpr char kAdapter[] = "windows-helper-native-publisher";

// True when this process is itself the capture helper (or told to act as one)
// and publishes in-process.
bool NativePublisherHelperProcess(const base::Env& env);

// True when a running helper needs no command for b after a.
bool HelperRequestsMatch(const NativePublisherPrepareRequest& a, const NativePublisherPrepareRequest& b);
// True when only the targets or the content hint differ.
bool HelperProfileOnly(const NativePublisherPrepareRequest& a, const NativePublisherPrepareRequest& b);
capturehelperprotocol::NativePublisherRequest ToHelperRequest(const NativePublisherPrepareRequest& request);
std::string HelperStageMessage(const std::string& stage, const NativePublisherState& state);
// Merges a state event of the helper into the desktop program's state.
void MergeHelperState(NativePublisherState& desktop, const NativePublisherState& helper);

class WindowsHelperNativePublisherTransport : public NativePublisherTransport {
 public:
  struct Options {
    // How long a prepare waits for the helper to report progress.
    std::chrono::milliseconds progressWait = std::chrono::seconds(8);
    // How long a stop waits for the helper's answer, and a shut-down helper
    // for its exit, before it is killed.
    std::chrono::milliseconds stopGrace = std::chrono::seconds(3);
    // How long a command may wait for room in the helper's input.
    std::chrono::milliseconds writeLimit = std::chrono::seconds(3);
    std::chrono::milliseconds probeTimeout = helperdiscovery::kProbeTimeout;
    // The desktop program's own executable; found from the process when empty.
    std::string desktopExe;
    // The helper search; its environment is the runtime's.
    helperdiscovery::SearchOptions search;
  };

  WindowsHelperNativePublisherTransport(CaptureRuntime& runtime, Options options);
  explicit WindowsHelperNativePublisherTransport(CaptureRuntime& runtime)
      : WindowsHelperNativePublisherTransport(runtime, Options{}) {}
  // Ends a running helper: its input is closed, then it is killed after the grace.
  ~WindowsHelperNativePublisherTransport() override;
  WindowsHelperNativePublisherTransport(const WindowsHelperNativePublisherTransport&) = delete;
  WindowsHelperNativePublisherTransport& operator=(const WindowsHelperNativePublisherTransport&) = delete;

  NativePublisherState BindContext(const NativePublishContext& context) override;
  NativePublisherState BindRoom(const RoomBinding& binding) override;
  NativePublisherState BindSession(const Session& session) override;
  NativePublisherCapabilities Capabilities() override;
  NativePublisherPrepareResult Prepare(const NativePublisherPrepareRequest& request) override;
  NativePublisherState Refresh() override;
  NativePublisherState Reset() override;
  NativePublisherState State() override;

  // The running helper's process id, or -1 (for tests).
  int HelperPid();

 private:
  struct Helper;

  base::Error EnsureHelperProcessLocked();
  base::Error SendLocked(const capturehelperprotocol::NativePublisherCommand& command);
  void CloseInputLocked(Helper& helper);
  void MergeLogTailLocked();
  void ReadHelperOutput(std::shared_ptr<Helper> helper);
  void ReadHelperStderr(std::shared_ptr<Helper> helper);
  void JoinFinished();
  // Shuts the helper down and waits for its exit, killing it after the grace.
  void EndHelperLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Helper>& helper);

  CaptureRuntime& runtime_;
  const base::Env& env_;
  Options options_;

  std::mutex mu_;
  std::condition_variable stateCond_;
  NativePublisherState stateValue_;
  std::optional<NativePublisherPrepareRequest> lastReq_;
  std::shared_ptr<Helper> cmd_;                   // the running helper
  std::vector<std::shared_ptr<Helper>> finished_;  // forgotten helpers whose readers are to be joined
  // The helper's last lines of standard error, the oldest dropped first.
  base::BoundedQueue<std::string> stderrTail_{helperdiscovery::kTailLines, base::DropPolicy::kDropOldest};
  uint64_t stoppedEvents_ = 0;  // "stopped" events seen, the helper's answer to "stop"
  std::string logPath_;
  std::string helperCommandPath_;
  std::string helperCommandDir_;
};

// The helper-process transport over the runtime, with the program's own settings.
std::unique_ptr<NativePublisherTransport> NewHelperProcessTransport(CaptureRuntime& runtime);

}  // namespace velmora::capture::helperprocess
