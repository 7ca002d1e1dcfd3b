// A publisher transport for tests of the capture session service: it records
// the calls it gets, "runs a capture" from a prepare until a reset, answers
// with scripted errors, and checks that no two calls overlap.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/capture/model/publisher_transport.h"

namespace velmora::capture::session::testing {

class FakeTransport : public NativePublisherTransport {
 public:
  static constexpr char kAdapter[] = "fake-native-publisher";

  FakeTransport() { reset(); }

  NativePublisherState BindContext(const NativePublishContext& c) override {
    Call call(*this, "bindContext");
    state_.liveKitUrl = c.liveKitUrl;
    state_.contextBound = !c.liveKitUrl.empty() && !c.token.empty();
    if (!c.roomName.empty()) state_.roomName = c.roomName;
    state_.state = "context-bound";
    return state_;
  }
  NativePublisherState BindRoom(const RoomBinding& b) override {
    Call call(*this, "bindRoom:" + b.roomName);
    state_.roomName = b.roomName;
    state_.roomBound = !b.roomName.empty();
    state_.state = "room-bound";
    return state_;
  }
  NativePublisherState BindSession(const Session& s) override {
    Call call(*this, "bindSession:" + s.id);
    state_.sessionId = s.id;
    state_.sessionBound = !s.id.empty();
    state_.state = "session-bound";
    return state_;
  }
  NativePublisherCapabilities Capabilities() override { return {.adapter = kAdapter, .ready = true}; }
  NativePublisherPrepareResult Prepare(const NativePublisherPrepareRequest& r) override {
    Call call(*this, "prepare");
    if (onPrepare) onPrepare();
    lastRequest = r;
    if (r.session.id.empty() || r.session.state == "idle") {
      state_.state = "idle";
      state_.transportState = "waiting-session";
      state_.lastError = "no native desktop capture session is active";
      return {state_, base::Error::New(state_.lastError)};
    }
    live = true;
    state_.sessionId = r.session.id;
    state_.transportAllocated = true;
    state_.readyToPublish = !prepareError;
    state_.lastError = prepareError ? prepareError.message() : "";
    state_.state = prepareError ? "waiting-video-publish" : "video-published";
    return {state_, prepareError};
  }
  NativePublisherState Refresh() override {
    Call call(*this, "refresh");
    return state_;
  }
  NativePublisherState Reset() override {
    Call call(*this, "reset");
    reset();
    return state_;
  }
  NativePublisherState State() override {
    Call call(*this, "state");
    return state_;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Runs inside every prepare, before it does anything (e.g. to make it slow).
  std::function<void()> onPrepare;
  // Scripted: the error every prepare of a session returns.
  base::Error prepareError;
  // A capture runs from a prepare of a session until the next reset.
  std::atomic<bool> live{false};
  NativePublisherPrepareRequest lastRequest;

 private:
  // Records a call and fails the test when another one is still inside.
  struct Call {
    Call(FakeTransport& t, std::string name) : t_(t) {
      EXPECT_EQ(t_.inside_.fetch_add(1), 0) << "overlapping transport calls at " << name;
      std::lock_guard lock(t_.mu_);
      t_.calls_.push_back(std::move(name));
    }
    ~Call() { t_.inside_.fetch_sub(1); }
    FakeTransport& t_;
  };

  void reset() {
    live = false;
    state_ = NativePublisherState{};
    state_.state = "idle";
    state_.transportState = "idle";
    state_.adapter = kAdapter;
    state_.requiresNativeFrames = true;
  }

  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::vector<std::string> calls_;
  NativePublisherState state_;
};

}  // namespace velmora::capture::session::testing
