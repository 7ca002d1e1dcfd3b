// The publisher transport: what the capture session service calls to publish a
// capture into a room. Two implementations sit behind it: the in-process
// direct transport, and the helper-process transport that forwards the same
// requests to a capture helper running the direct one.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/records.h"

namespace velmora::capture {

// What one prepare asks the transport to publish.
struct NativePublisherPrepareRequest {
  Session session;
  Source source;
  RoomBinding roomBinding;
  PublishBridgeState publishBridge;
  NativePublishContext context;
};

// A prepare's state, and the error that says why the publisher is not ready yet.
struct [[nodiscard]] NativePublisherPrepareResult {
  NativePublisherState state;
  base::Error error;
};

// Every operation but Capabilities returns the transport's state afterwards.
// Calls on one instance are made one at a time under the owner's lock.
class NativePublisherTransport {
 public:
  virtual ~NativePublisherTransport() = default;

  virtual NativePublisherState BindContext(const NativePublishContext& context) = 0;
  virtual NativePublisherState BindRoom(const RoomBinding& binding) = 0;
  virtual NativePublisherState BindSession(const Session& session) = 0;
  virtual NativePublisherCapabilities Capabilities() = 0;
  virtual NativePublisherPrepareResult Prepare(const NativePublisherPrepareRequest& request) = 0;
  virtual NativePublisherState Refresh() = 0;
  virtual NativePublisherState Reset() = 0;
  virtual NativePublisherState State() = 0;
  // Ends at once what a call in flight waits on (a room's answer, a join),
  // so that the Reset which follows is not held; any thread may call it.
  virtual void Interrupt() {}
};

// "1" (trimmed) in this variable makes the process publish in-process: it is
// the capture helper, or a desktop program told to act as one.
inline constexpr char kCaptureHelperActiveEnv[] = "VL_DESKTOP_CAPTURE_HELPER_ACTIVE";

}  // namespace velmora::capture
