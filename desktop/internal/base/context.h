// Cancellation for blocking calls: a context ends when its cancel function is
// called, when its parent ends, or when its deadline passes. Waiters combine
// StopToken() (fires on cancel) with Deadline() (a point on the steady clock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/error.h"

namespace velmora::base {

inline const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

inline const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that never ends.
  Context() = default;
  static Context Background() { return Context(); }

  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const { return state_ ? state_->Err() : Error(); }
  bool Done() const { return !Err().ok(); }
  // Stop is requested when the context is cancelled (directly or through its
  // parent); a passing deadline does not request it, so waiters also wait
  // until Deadline().
  std::stop_token StopToken() const { return state_ ? state_->source.get_token() : std::stop_token(); }
  std::optional<SteadyTime> Deadline() const {
    return state_ ? state_->deadline : std::nullopt;
  }

  // A child that ends with its parent or when the returned function is called
  // (calling it more than once is harmless).
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // The same, ending at the latest at deadline.
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline);

 private:
  struct State {
    std::stop_source source;
    std::optional<SteadyTime> deadline;
    mutable std::mutex mu;
    mutable Error err;
    // Declared last: destroyed first, so the parent can no longer call into
    // a half-destroyed state.
    std::optional<std::stop_callback<std::function<void()>>> parentLink;

    // Both under mu: a passed deadline counts as the reason even when nobody
    // asked before the cancel came.
    void NoteDeadlineLocked() const {
      if (err.ok() && deadline && std::chrono::steady_clock::now() >= *deadline) err = ErrDeadlineExceeded();
    }
    Error Err() const {
      std::lock_guard lock(mu);
      NoteDeadlineLocked();
      return err;
    }
    void Cancel(const Error& cause) {
      {
        std::lock_guard lock(mu);
        NoteDeadlineLocked();
        if (err.ok()) err = cause;
      }
      source.request_stop();
    }
  };

  static std::pair<Context, std::function<void()>> Derive(const Context& parent, std::optional<SteadyTime> deadline) {
    auto state = std::make_shared<State>();
    std::optional<SteadyTime> inherited = parent.Deadline();
    if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
    state->deadline = deadline;
    if (parent.state_) {
      std::weak_ptr<State> parentState = parent.state_;
      State* self = state.get();
      state->parentLink.emplace(parent.state_->source.get_token(), std::function<void()>([self, parentState] {
                                  Error cause = ErrCanceled();
                                  if (auto p = parentState.lock()) cause = p->Err();
                                  self->Cancel(cause.ok() ? ErrCanceled() : cause);
                                }));
    }
    Context child;
    child.state_ = state;
    std::weak_ptr<State> weak = state;
    return {child, [weak] {
              if (auto s = weak.lock()) s->Cancel(ErrCanceled());
            }};
  }

  std::shared_ptr<State> state_;
};

inline std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return Context::Derive(parent, std::nullopt);
}

inline std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::SteadyTime deadline) {
  return Context::Derive(parent, deadline);
}

inline std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                             std::chrono::steady_clock::duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace velmora::base
