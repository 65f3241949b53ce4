#include "dbus1/sync/thread_group.h"

#include <system_error>

#include "signals_blocked.h"

namespace dbus1 {

threadGroup::~threadGroup() {
  // No thread runs its function now (each holds an owner); the ones left have returned.
  for (auto& [id, t] : running_) t.detach();  // not reached while the rule above holds
  for (std::thread& t : done_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // this thread let go of the last owner
    else
      t.join();
  }
}

bool threadGroup::start(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(m_);
  try {
    allSignalsBlocked blocked;  // the thread starts with every signal blocked
    // The new thread's finished() waits for this lock, so its handle is in running_ first.
    std::thread t([this, fn = std::move(fn)] {
      fn();
      finished();
    });
    std::thread::id id = t.get_id();
    running_.emplace(id, std::move(t));
    return true;
  } catch (const std::system_error&) {
    return false;  // the process's thread or memory limit
  }
}

void threadGroup::finished() {
  std::vector<std::thread> earlier;
  {
    std::lock_guard<std::mutex> lk(m_);
    auto it = running_.find(std::this_thread::get_id());
    earlier.swap(done_);
    done_.push_back(std::move(it->second));
    running_.erase(it);
    ended_.notify_all();
  }
  // These have returned from their function and only leave now; none of them joins this
  // thread (each took its list before this thread was in one).
  for (std::thread& t : earlier) t.join();
}

bool threadGroup::joinAll() {
  std::unique_lock<std::mutex> lk(m_);
  if (running_.count(std::this_thread::get_id())) return false;
  for (;;) {
    std::vector<std::thread> ended;
    ended.swap(done_);
    if (ended.empty()) {
      if (running_.empty()) return true;
      ended_.wait(lk);
      continue;
    }
    lk.unlock();
    // A thread joined here has joined the ones it took from done_ before it.
    for (std::thread& t : ended) t.join();
    lk.lock();
  }
}

bool threadGroup::isMember() {
  std::lock_guard<std::mutex> lk(m_);
  return running_.count(std::this_thread::get_id()) > 0;
}

}  // namespace dbus1
