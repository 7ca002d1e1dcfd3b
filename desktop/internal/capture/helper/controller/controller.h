// The helper-side controller: owns the capture helper's publisher transport,
// runs the desktop program's commands on it one at a time, and writes the
// transport's state as event lines: at start, around each command, and on
// every tick of a 500 ms ticker until it is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/capture/model/publisher_transport.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/helper/protocol/protocol.h"

namespace velmora::capture::helper {

inline constexpr auto kStateTick = std::chrono::milliseconds(500);

// Writes whole lines to a file descriptor, one writer at a time, so lines
// from the command loop and the ticker never interleave. Failures are ignored.
class SynchronizedWriter {
 public:
  explicit SynchronizedWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line);

 private:
  int fd_;
  std::mutex mu_;
};

// The prepare request the protocol's request stands for: the fields the
// protocol carries, everything else empty.
NativePublisherPrepareRequest HelperPrepareRequest(const capturehelperprotocol::NativePublisherRequest& request);

class NativePublisherHelperController {
 public:
  // write receives each event line (with its line end).
  using LineWriter = std::function<void(std::string_view line)>;
  struct Options {
    std::chrono::milliseconds tick = kStateTick;
  };

  NativePublisherHelperController(CaptureRuntime& runtime, std::unique_ptr<NativePublisherTransport> transport,
                                  LineWriter write, Options options);
  NativePublisherHelperController(CaptureRuntime& runtime, std::unique_ptr<NativePublisherTransport> transport,
                                  LineWriter write)
      : NativePublisherHelperController(runtime, std::move(transport), std::move(write), Options{}) {}
  ~NativePublisherHelperController();
  NativePublisherHelperController(const NativePublisherHelperController&) = delete;
  NativePublisherHelperController& operator=(const NativePublisherHelperController&) = delete;

  void WriteInitialState();
  // Errors other than the not-ready ones (also when wrapped) end the helper.
  base::Error Prepare(const capturehelperprotocol::NativePublisherRequest& request);
  base::Error UpdateProfile(const capturehelperprotocol::NativePublisherRequest& request);
  base::Error Stop();
  // Ends the ticker (the first time) and stops.
  base::Error Close();
  // Ends at once what a running command or tick waits on, without waiting
  // for the lock it holds; the next stop's reset ends the interruption. Any
  // thread may call it.
  void Interrupt() { transport_->Interrupt(); }
  // "<state>/<transportState>" of the transport.
  std::string String();

 private:
  void Loop();
  void EndTicker();
  base::Error RunPrepare(bool profileOnly, const NativePublisherPrepareRequest& request);
  base::Error StopLocked();
  void WriteStateLocked(const NativePublisherState& state);
  void WriteErrorLocked(const base::Error& err, const NativePublisherState& state);

  CaptureRuntime& runtime_;
  std::mutex mu_;  // every command, tick and event write
  std::unique_ptr<NativePublisherTransport> transport_;
  LineWriter write_;
  Options options_;
  NativePublisherPrepareRequest lastReq_;

  std::mutex doneMu_;
  std::condition_variable doneCond_;
  bool done_ = false;
  std::once_flag closeOnce_;
  std::thread ticker_;
};

}  // namespace velmora::capture::helper
