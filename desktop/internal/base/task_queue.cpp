#include "internal/base/task_queue.h"

namespace velmora::base {

TaskQueue::TaskQueue() {
  std::lock_guard lock(mu_);
  thread_ = std::thread([this] { Run(); });
  threadId_ = thread_.get_id();
}

TaskQueue::~TaskQueue() { Stop(); }

void TaskQueue::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  cond_.notify_one();
}

void TaskQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cond_.notify_one();
  std::lock_guard join(joinMu_);
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == threadId_) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool TaskQueue::OnQueue() const { return std::this_thread::get_id() == threadId_; }

void TaskQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cond_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next one runs
    lock.lock();
  }
}

}  // namespace velmora::base
