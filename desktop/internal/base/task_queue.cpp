/*
 * Runs posted tasks one after another on a single thread, fed through a deque guarded by the
 * state's mutex. Stop only sets a flag and wakes the thread, which leaves its loop once the deque
 * is empty.
 */
#include "internal/base/task_queue.h"

namespace velmora::base {

TaskQueue::TaskQueue() {
  // Holds the new thread at its first lock until threadId_ is set.
  std::lock_guard lock(state_->mu);
  thread_ = std::thread([state = state_] { Run(*state); });
  threadId_ = thread_.get_id();
}

TaskQueue::~TaskQueue() { Stop(); }

void TaskQueue::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return;
  state_->tasks.push_back(std::move(task));
  state_->cond.notify_one();
}

void TaskQueue::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cond.notify_one();
  std::lock_guard join(joinMu_);
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == threadId_) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool TaskQueue::OnQueue() const { return std::this_thread::get_id() == threadId_; }

void TaskQueue::Run(State& state) {
  std::unique_lock lock(state.mu);
  for (;;) {
    state.cond.wait(lock, [&state] { return state.stopping || !state.tasks.empty(); });
    if (state.tasks.empty()) return;
    auto task = std::move(state.tasks.front());
    state.tasks.pop_front();
    // Unlocked while the task runs, so the task can itself call Post or Stop.
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next one runs
    lock.lock();
  }
}

}  // namespace velmora::base
