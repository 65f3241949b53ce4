// Background tasks of one owner. Each task runs on a thread of its own; finished threads
// are joined when the next task starts, and Wait joins them all.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zv {

// Starts `fn` on a new thread held in `t`. False, with `t` untouched and `fn` not run,
// when the process has no thread to give (its thread or memory limit).
bool startThread(std::thread& t, std::function<void()> fn);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // False when no thread could be started: `fn` does not run.
  [[nodiscard]] bool Go(std::function<void()> fn);
  // Waits for every task started so far.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace zv
