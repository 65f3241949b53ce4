#include "dbus1/reader_pool.h"

#include <algorithm>

namespace dbus1 {

bool readerPool::handOn() {
  Waiting* w;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (ended_ || idle_.empty()) return false;
    w = idle_.back();
    idle_.pop_back();
  }
  // Outside the lock, so the woken thread never waits for it (the pool lives as long as the
  // connection, which this reading thread holds).
  w->reads = true;
  w->wake.unpark();
  return true;
}

bool readerPool::awaitTurn() {
  Waiting w;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (ended_ || idle_.size() >= kMaxIdle) return false;
    idle_.push_back(&w);
  }
  if (!w.wake.parkUntil(std::chrono::steady_clock::now() + kIdleTime)) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = std::find(idle_.begin(), idle_.end(), &w);
    if (it != idle_.end()) {  // nobody needed this thread
      idle_.erase(it);
      return false;
    }
  }
  // Taken off the list by handOn or end: their wake-up is on its way.
  w.wake.park();
  return w.reads;
}

void readerPool::end() {
  std::vector<Waiting*> waiting;
  {
    std::lock_guard<std::mutex> lk(m_);
    ended_ = true;
    waiting.swap(idle_);
  }
  for (Waiting* w : waiting) w->wake.unpark();
}

}  // namespace dbus1
