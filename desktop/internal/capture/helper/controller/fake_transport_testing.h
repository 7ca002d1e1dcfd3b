// A publisher transport for tests of the helper and its client: each prepare
// answers as its behaviour says, and every call is counted.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/capture/model/publisher_transport.h"

namespace velmora::capture::helper {

// The behaviour is fixed at construction, so repeated prepares on one fake end the same way. mu_
// guards the state, the recorded requests and the interruption flag; the counters are atomic and
// are read without it.
class FakeTransport : public NativePublisherTransport {
 public:
  enum class Behaviour {
    kReady,            // producers allocated, ready to publish
    kAwaitingSamples,  // the awaiting-encoded-samples error
    kNotReadyWrapped,  // the not-ready error inside another
    kFail,             // an error that ends the helper
    kCrash,            // lines on standard error, then the process ends with status 1
    kUnanswered,       // waits (10 s at most) for an answer that never comes, until interrupted
  };

  explicit FakeTransport(Behaviour behaviour = Behaviour::kReady) : behaviour_(behaviour) { state_ = Idle(); }

  // Shared by the constructor and Reset, so a reset fake reports the same state as a new one.
  static NativePublisherState Idle() {
    NativePublisherState s;
    s.state = s.transportState = "idle";
    s.adapter = "fake-native-publisher";
    s.requiresNativeFrames = true;
    return s;
  }

  // Binding changes nothing here: the three calls just return the current state.
  NativePublisherState BindContext(const NativePublishContext&) override { return State(); }
  NativePublisherState BindRoom(const RoomBinding&) override { return State(); }
  NativePublisherState BindSession(const Session&) override { return State(); }
  NativePublisherCapabilities Capabilities() override { return {.adapter = "fake-native-publisher"}; }

  NativePublisherPrepareResult Prepare(const NativePublisherPrepareRequest& request) override {
    std::unique_lock lock(mu_);
    // Recorded before the behaviour is chosen, so failed and interrupted prepares show up in
    // prepares() too.
    prepares_.push_back(request);
    state_.sessionId = request.session.id;
    state_.roomName = request.context.roomName;
    state_.liveKitUrl = request.context.liveKitUrl;
    switch (behaviour_) {
      case Behaviour::kReady:
        state_.state = "desktop-sender-streaming";
        state_.transportState = "native-producers-allocated";
        state_.transportAllocated = state_.runtimeReady = state_.readyToPublish = true;
        state_.observedVideoFrames = 3;
        return {state_, base::Error()};
      case Behaviour::kAwaitingSamples:
        state_.state = state_.transportState = "waiting-video-publish";
        return {state_, ErrNativePublisherAwaitingEncodedSamples()};
      case Behaviour::kNotReadyWrapped:
        state_.state = state_.transportState = "waiting-room";
        // Wrapped so that a caller comparing only the outermost error would miss it; the
        // controller's Is check must look inside and return success.
        return {state_, base::Error::Wrap("sender: ", ErrNativePublisherNotReady())};
      case Behaviour::kFail:
        state_.state = state_.transportState = "native-producers-failed";
        return {state_, base::Error::New("native producers failed: no screen")};
      case Behaviour::kUnanswered: {
        // Set before the wait, so State and Refresh report it meanwhile.
        state_.state = state_.transportState = "waiting-video-publish";
        // As the publisher engine does: an interruption lasts until the next reset.
        bool interrupted = cond_.wait_for(lock, std::chrono::seconds(10), [this] { return interrupted_; });
        // Ten seconds without an interruption give a plain error, which the controller passes on
        // as fatal. An interruption gives a wrapped not-ready error, which it reports but turns
        // into success.
        if (!interrupted) return {state_, base::Error::New("room: no answer from the server for the publisher offer")};
        return {state_, base::Error::Wrap("native publisher was stopped: ", ErrNativePublisherNotReady())};
      }
      case Behaviour::kCrash:
        for (int i = 1; i <= 9; ++i) std::fprintf(stderr, "capture stack fault %d\n", i);
        // Flushed explicitly because _exit ends the process without flushing stdio buffers or
        // running destructors.
        std::fflush(stderr);
        ::_exit(1);
    }
    // Reached only if behaviour_ holds none of the listed values, since each case returns or ends
    // the process.
    return {state_, base::Error()};
  }

  NativePublisherState Refresh() override {
    // Only counts the call; the state does not move, so repeated ticks report the same thing.
    ++refreshes_;
    return State();
  }
  NativePublisherState Reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
    // Ends the interruption, so the next unanswered prepare waits again. The recorded requests and
    // the counters are kept across resets.
    interrupted_ = false;
    state_ = Idle();
    return state_;
  }
  void Interrupt() override {
    {
      std::lock_guard lock(mu_);
      // Changed under mu_ so a prepare between its check and its sleep cannot miss the
      // notification below. The flag stays up, so an interruption that comes before the prepare
      // also counts.
      interrupted_ = true;
    }
    ++interrupts_;
    cond_.notify_all();
  }
  NativePublisherState State() override {
    std::lock_guard lock(mu_);
    return state_;
  }

  // Returns a copy taken under the lock, so a test can go through it while another thread
  // prepares.
  std::vector<NativePublisherPrepareRequest> prepares() {
    std::lock_guard lock(mu_);
    return prepares_;
  }
  int resets() const { return resets_; }
  int refreshes() const { return refreshes_; }
  int interrupts() const { return interrupts_; }

 private:
  Behaviour behaviour_;
  std::mutex mu_;
  NativePublisherState state_;
  std::vector<NativePublisherPrepareRequest> prepares_;
  std::atomic<int> resets_{0};
  std::atomic<int> refreshes_{0};
  std::atomic<int> interrupts_{0};
  std::condition_variable cond_;
  bool interrupted_ = false;
};

// Hands a transport that the test keeps to an owner that destroys what it gets.
class SharedTransport : public NativePublisherTransport {
 public:
  // Destroying this wrapper drops only its share, so the test can still read the transport's
  // counters afterwards. The pointer must not be null, as each call goes straight through it.
  explicit SharedTransport(std::shared_ptr<NativePublisherTransport> t) : t_(std::move(t)) {}
  NativePublisherState BindContext(const NativePublishContext& c) override { return t_->BindContext(c); }
  NativePublisherState BindRoom(const RoomBinding& b) override { return t_->BindRoom(b); }
  NativePublisherState BindSession(const Session& s) override { return t_->BindSession(s); }
  NativePublisherCapabilities Capabilities() override { return t_->Capabilities(); }
  NativePublisherPrepareResult Prepare(const NativePublisherPrepareRequest& r) override { return t_->Prepare(r); }
  NativePublisherState Refresh() override { return t_->Refresh(); }
  NativePublisherState Reset() override { return t_->Reset(); }
  NativePublisherState State() override { return t_->State(); }
  void Interrupt() override { t_->Interrupt(); }

 private:
  std::shared_ptr<NativePublisherTransport> t_;
};

}  // namespace velmora::capture::helper
