/*
 * Runs tasks on their own threads and joins them: Go first moves finished entries out of the
 * shared list, and Wait empties that list in rounds.
 */
#include "task_group.h"

#include <system_error>

namespace zv {

bool startThread(std::thread& t, std::function<void()> fn) {
  try {
    t = std::thread(std::move(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  const bool started = startThread(thread, [fn = std::move(fn), done] {
    fn();
    // Stored last, so joining a task marked done waits only for its thread to return.
    done->store(true);
  });
  if (started) tasks_.push_back(Task{std::move(thread), done});
  for (auto& t : finished) t.thread.join();
  return started;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      // Swapped out so that the joins run unlocked: a task may still call Go, and the next round
      // joins what it added.
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace zv
