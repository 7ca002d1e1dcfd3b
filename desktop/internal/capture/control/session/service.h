// The capture session service: the desktop program's one owner of native
// screen capture. It holds the capture session, the source it captures, the
// room binding, the publish-bridge state, the publish context the page handed
// over and the publisher's last state, and drives the publisher transport it
// was built with. The page reaches it through the screen-capture host methods.
//
// Locks, always taken in this order: the lifecycle lock (one start, stop,
// profile update or publisher prepare at a time, so that a prepare can never
// bring back a capture that a stop just ended), the pending-stop lock, then
// the state lock (a reader/writer lock over every field). The transport lock
// (one transport call at a time; the direct transport has no lock of its own)
// is never taken under the state lock: a publish context is handed over under
// the transport lock and then the state lock, so a call waiting behind a long
// prepare never holds the state lock. The transport never calls back into the
// service.
//
// A stop waits for the lifecycle lock only for a bounded time: a prepare can
// take tens of seconds to join a room. When the wait runs out the session is
// stopped at once as the page sees it, and whoever holds the lifecycle lock
// resets the transport before letting it go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/publisher_transport.h"
#include "internal/capture/model/records.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/model/screen_share.h"
#include "internal/logging/logger.h"

namespace velmora::capture::session {

// "no active native desktop capture session"
const base::Error& ErrNoActiveSession();
// "desktop native publish bridge is not ready"
const base::Error& ErrPublishBridgeNotReady();
// "native desktop capture session is already active": a start while a capture
// runs is refused, so that the running one stays reachable by a stop.
const base::Error& ErrSessionAlreadyActive();

// The screen and window catalog as the service reads it.
class SourceCatalog {
 public:
  virtual ~SourceCatalog() = default;
  virtual std::vector<ScreenShareSource> ListSources() = 0;
  virtual ScreenShareCatalogStatus Status() = 0;
};

// An operation's record together with the error that failed it; the record is
// stored and meaningful also when the operation failed.
template <typename T>
struct [[nodiscard]] WithError {
  T value;
  base::Error error;
};

// The platform adapter: what starting and stopping a capture means here.
class PlatformAdapter {
 public:
  virtual ~PlatformAdapter() = default;
  virtual Capabilities capabilities() = 0;
  virtual WithError<Session> startCapture(const StartRequest& request, const Source& source) = 0;
  [[nodiscard]] virtual base::Error stopCapture(const Session& session) = 0;
};

inline constexpr char kWindowsAdapterName[] = "windows-native-desktop";

// The adapter's capabilities; the capture helper reports the same ones.
Capabilities WindowsAdapterCapabilities(const base::Env& env);

// The only adapter: sessions of supported source kinds start at once; the
// capture itself starts with the publisher.
class WindowsAdapter : public PlatformAdapter {
 public:
  WindowsAdapter(const base::Env& env, const base::Clock& clock) : env_(env), clock_(clock) {}
  Capabilities capabilities() override { return WindowsAdapterCapabilities(env_); }
  WithError<Session> startCapture(const StartRequest& request, const Source& source) override;
  base::Error stopCapture(const Session&) override { return {}; }

 private:
  const base::Env& env_;
  const base::Clock& clock_;
};

class Service {
 public:
  struct Options {
    std::shared_ptr<logging::Logger> logger;         // may be null: nothing is logged
    std::shared_ptr<SourceCatalog> sourceCatalog;    // may be null: no sources
    std::unique_ptr<NativePublisherTransport> transport;  // required
    CaptureRuntime* runtime = nullptr;  // required: environment, clock, encoder selection and capture log
    std::unique_ptr<PlatformAdapter> platform;  // the Windows adapter when null
    // How long a stop waits for a running start, prepare or profile update.
    std::chrono::milliseconds stopWait{2000};
  };
  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Sessions.
  std::vector<Source> ListSources();
  Capabilities GetCapabilities();
  Session GetSession() const;
  WithError<Session> StartCapture(const StartRequest& request);
  [[nodiscard]] base::Error StopCapture();
  // Only the targets, the encoder mode and the content hint of the request count.
  WithError<Session> UpdateCaptureProfile(const StartRequest& request);

  // Publish bridge and publisher.
  PublishBridgeCapabilities GetPublishBridgeCapabilities();
  WithError<PublishBridgeState> PreparePublishBridge();
  PublishBridgeState GetPublishBridgeState() const;
  WithError<PublishBridgeState> BindPublishBridgeRoom(const RoomBinding& binding);
  NativePublisherCapabilities GetNativePublisherCapabilities();
  NativePublisherState SetNativePublishContext(const NativePublishContext& context);
  NativePublisherState GetNativePublisherState();
  WithError<NativePublisherState> PrepareNativePublisher();

  // Read-only copies for tests and diagnostics.
  RoomBinding GetRoomBinding() const;
  Source GetActiveSource() const;

 private:
  WithError<Source> findNativeSource(const std::string& id);
  WithError<NativePublisherState> prepareNativePublisherLocked();
  // Holds the lifecycle lock; its release first ends a stop that gave up waiting.
  class Lifecycle;
  // Marks the session stopped without touching the transport.
  void markStopped(const Session& old);
  bool stopPending();
  // Derives the room binding from a context when none is bound; under the write lock.
  bool deriveRoomBindingLocked(const NativePublishContext& context);
  void setSession(const Session& s);
  void setPublishBridgeState(const PublishBridgeState& s);
  void setPublisherState(const NativePublisherState& s);
  std::string now() const;
  void warn(std::string_view message, std::initializer_list<logging::Value> fields);

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<SourceCatalog> sourceCatalog_;
  std::unique_ptr<PlatformAdapter> platform_;
  CaptureRuntime& runtime_;
  std::string adapterName_;
  bool adapterNativeTransportReady_ = false;

  std::chrono::milliseconds stopWait_;
  // The lifecycle lock: taken while lifecycleBusy_ is set.
  std::mutex lifecycleMu_;
  std::condition_variable lifecycleFree_;
  bool lifecycleBusy_ = false;
  // A stop that gave up waiting: the live session it ended, finished by the
  // lifecycle lock's next release.
  std::mutex pendingStopMu_;
  std::optional<Session> pendingStop_;
  mutable std::shared_mutex mu_;
  Session session_;
  Source activeSource_;
  RoomBinding roomBinding_;
  PublishBridgeState publishBridgeState_;
  NativePublishContext publishContext_;
  NativePublisherState publisherState_;

  std::mutex transportMu_;
  std::unique_ptr<NativePublisherTransport> publisherTransport_;
};

}  // namespace velmora::capture::session
