#include "dbus1/reader_pool.h"

namespace dbus1 {

bool readerPool::handOn() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (ended_ || idle_ <= handed_) return false;
    ++handed_;
  }
  // Outside the lock, so the woken thread does not wait for it (the pool lives as long as
  // the connection, which this reading thread holds).
  cv_.notify_one();
  return true;
}

bool readerPool::awaitTurn() {
  std::unique_lock<std::mutex> lk(m_);
  if (ended_ || idle_ >= kMaxIdle) return false;
  ++idle_;
  cv_.wait_for(lk, kIdleTime, [&] { return handed_ > 0 || ended_; });
  --idle_;
  if (ended_ || handed_ == 0) return false;
  --handed_;
  return true;
}

void readerPool::end() {
  std::lock_guard<std::mutex> lk(m_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace dbus1
