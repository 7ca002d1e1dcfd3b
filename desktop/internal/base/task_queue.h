// Runs posted tasks in order on one thread of its own, for callbacks that
// must not run on the caller's thread nor overlap one another.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::base {

class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues a task; dropped once the queue has stopped.
  void Post(std::function<void()> task);
  // Runs what is queued, then ends the thread: waits for it, unless called
  // from a task (then the thread finishes on its own). Stopping twice is harmless.
  void Stop();
  // True on the queue's own thread.
  bool OnQueue() const;

 private:
  // What the thread uses: shared with it, so a thread left running by a
  // Stop from one of its tasks never reaches into a destroyed queue.
  struct State {
    std::mutex mu;
    std::condition_variable cond;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void Run(State& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex joinMu_;  // one Stop joins; a concurrent one waits for it
  std::thread::id threadId_;
  std::thread thread_;
};

}  // namespace velmora::base
