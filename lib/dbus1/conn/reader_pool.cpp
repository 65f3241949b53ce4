#include "reader_pool.h"

#include <algorithm>

#include "dbus1/sync/futex.h"

namespace dbus1 {

// Memory order: turn_ and standby_ (and turn_ and asleep_) are each written by one side
// and read by the other in the opposite order, so both use sequentially consistent
// operations: either the reader sees the standby leave (or fall asleep), or the standby
// sees the new call.

readerPool::Call readerPool::beginCall() {
  uint64_t turn = turn_.load(std::memory_order_relaxed) + 1;  // only the reader moves it up from even
  turn_.store(turn);
  if (asleep_.load()) wakeStandby();
  bool need = false;
  if (!standby_.load()) {
    Waiting* w = nullptr;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (!standby_.load() && !ended_.load()) {
        standby_.store(true);
        if (idle_.empty()) {
          need = true;
        } else {
          w = idle_.back();
          idle_.pop_back();
        }
      }
    }
    if (w) {
      w->standby = true;
      w->wake.unpark();
    }
  }
  return {turn, need};
}

bool readerPool::endCall(uint64_t turn) { return turn_.compare_exchange_strong(turn, turn + 1); }

void readerPool::takeOverNow(uint64_t turn) {
  if (turn_.load() != turn) return;  // taken over already
  urgent_.store(true);
  wakeStandby();
}

void readerPool::standbyFailed() {
  std::lock_guard<std::mutex> lk(m_);
  standby_.store(false);
}

readerPool::Next readerPool::awaitWork(std::function<void()>& job) {
  Waiting w;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (ended_.load()) return Next::End;
    if (!standby_.load()) {
      standby_.store(true);
      return Next::Standby;
    }
    if (idle_.size() >= kMaxIdle) return Next::End;
    idle_.push_back(&w);
  }
  if (!w.wake.parkUntil(std::chrono::steady_clock::now() + kIdleTime)) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = std::find(idle_.begin(), idle_.end(), &w);
    if (it != idle_.end()) {  // nobody needed this thread
      idle_.erase(it);
      return Next::End;
    }
  }
  // Taken off the list by beginCall, handOff or end: their wake-up is on its way.
  w.wake.park();
  if (w.standby) return Next::Standby;
  if (!w.job) return Next::End;
  job = std::move(w.job);
  return Next::Job;
}

bool readerPool::handOff(std::function<void()>& job) {
  Waiting* w = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (idle_.empty()) return false;
    w = idle_.back();
    idle_.pop_back();
  }
  w->job = std::move(job);
  w->wake.unpark();
  return true;
}

void readerPool::wakeStandby() {
  wake_.fetch_add(1);
  futexWakeOne(&wake_);
}

bool readerPool::retire(uint64_t seen) {
  std::lock_guard<std::mutex> lk(m_);
  standby_.store(false);
  if (turn_.load() == seen || ended_.load()) return true;
  standby_.store(true);  // a call began meanwhile: it may need watching
  return false;
}

bool readerPool::standBy() {
  uint64_t seen = ~uint64_t{0};  // no turn yet: a call must be seen at two ticks
  int quiet = 0;
  for (;;) {
    uint32_t w = wake_.load();
    if (ended_.load()) return retire(seen), false;
    uint64_t t = turn_.load();
    if (t & kAnswering) {
      quiet = 0;
      // The call seen at the last tick still runs, or its thread asked to be relieved.
      if (t == seen || urgent_.exchange(false)) {
        if (turn_.compare_exchange_strong(t, t + 1)) {
          urgent_.store(false);
          std::lock_guard<std::mutex> lk(m_);
          standby_.store(false);
          return true;
        }
        continue;  // it ended just now
      }
    } else if (t == seen && ++quiet >= kQuietTicks) {
      // No call for a while: sleep until one begins, then end if none did.
      asleep_.store(true);
      auto until = std::chrono::steady_clock::now() + kIdleTime;
      while (turn_.load() == t && !ended_.load() && std::chrono::steady_clock::now() < until) {
        futexWait(&wake_, w, &until);
        w = wake_.load();
      }
      asleep_.store(false);
      if (turn_.load() == t && retire(t)) return false;
      quiet = 0;
      continue;
    } else if (t != seen) {
      quiet = 0;
    }
    seen = t;
    auto tick = std::chrono::steady_clock::now() + kTick;
    futexWait(&wake_, w, &tick);
  }
}

size_t readerPool::waitingThreads() {
  std::lock_guard<std::mutex> lk(m_);
  return idle_.size();
}

void readerPool::end() {
  std::vector<Waiting*> waiting;
  {
    std::lock_guard<std::mutex> lk(m_);
    ended_.store(true);
    waiting.swap(idle_);
  }
  for (Waiting* w : waiting) w->wake.unpark();
  wakeStandby();
}

}  // namespace dbus1
