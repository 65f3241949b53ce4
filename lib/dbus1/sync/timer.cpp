#include "dbus1/sync/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "signals_blocked.h"

namespace dbus1 {

struct TimerState;
using TimerQueue = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<TimerState>>;

// Guarded by the service's lock.
struct TimerState {
  std::function<void()> fn;
  bool queued = false;
  TimerQueue::iterator pos;
};

namespace {

// The process's one timer thread, started on first use and never stopped.
class TimerService {
 public:
  static TimerService& get() {
    static TimerService* s = new TimerService;  // lives for the process; its thread may outlive main
    return *s;
  }

  void add(std::chrono::steady_clock::time_point at, const std::shared_ptr<TimerState>& t) {
    std::lock_guard<std::mutex> lk(m_);
    bool earliest = queue_.empty() || at < queue_.begin()->first;
    t->pos = queue_.emplace(at, t);
    t->queued = true;
    if (earliest) cv_.notify_one();
  }

  bool stop(TimerState& t) {
    std::lock_guard<std::mutex> lk(m_);
    if (!t.queued) return false;
    queue_.erase(t.pos);  // drops the queue's reference; the caller's handle keeps t alive
    t.queued = false;
    t.fn = nullptr;
    return true;
  }

 private:
  TimerService() {
    allSignalsBlocked blocked;  // the thread starts with every signal blocked
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      const auto due = first->first;  // a copy: the entry may go while we wait
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      std::shared_ptr<TimerState> t = first->second;
      queue_.erase(first);
      t->queued = false;
      std::function<void()> fn = std::move(t->fn);
      t->fn = nullptr;
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  TimerQueue queue_;
};

}  // namespace

bool Timer::Stop() { return s_ && TimerService::get().stop(*s_); }

Timer AfterFuncAt(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
  Timer t;
  t.s_ = std::make_shared<TimerState>();
  t.s_->fn = std::move(fn);
  TimerService::get().add(at, t.s_);
  return t;
}

}  // namespace dbus1
