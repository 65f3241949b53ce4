// The threads that take turns reading a connection, and the threads that answer calls
// handed to them.
//
// One thread reads at a time, and it answers a method call it reads itself, right away: a
// quick call (the usual case) costs no hand-over at all. So that no call waits long for a
// slow one, a standby thread watches, ticking, while calls come: once the same call has
// run through a whole tick (kTick, so after one to two ticks) the standby takes over
// reading, and the thread answering the slow call leaves reading when it is done (it
// becomes the standby, waits for work, or ends). A handler about to wait on its own
// connection (for the reply to a call of its own) has the standby take over at once
// (takeOverNow). A standby that sees no call for a while sleeps until the next call
// begins, and ends after kIdleTime.
//
// When calls come faster than they are answered (a burst), the reading thread hands calls
// to other threads instead of answering them one after another (the connection decides
// when): a thread that waits for work (awaitWork: a few, kMaxIdle, for kIdleTime) takes a
// handed job (handOff), or is made the next standby when one is needed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "dbus1/sync/parker.h"

namespace dbus1 {

class readerPool {
 public:
  // Each tick wakes the standby, so it is not shorter: a tick of 1 ms cost the sequential
  // round trip about 5 percent.
  static constexpr std::chrono::milliseconds kTick{5};
  // Ticks without a call before the standby sleeps instead of ticking.
  static constexpr int kQuietTicks = 20;
  static constexpr std::chrono::seconds kIdleTime{2};
  static constexpr size_t kMaxIdle = 8;

  struct Call {
    uint64_t turn;     // identifies this call's turn for endCall and takeOverNow
    bool needStandby;  // no standby watches: start a thread that calls standBy()
  };
  // Called by the reading thread before it answers a call it has read.
  Call beginCall();
  // The call is answered: true when this thread reads on; false when the standby took
  // over meanwhile (the thread then calls awaitStandby).
  bool endCall(uint64_t turn);
  // The thread answering the call of `turn` is about to wait: the standby takes over now.
  void takeOverNow(uint64_t turn);
  // A standby asked for by beginCall could not be started.
  void standbyFailed();

  // What a thread whose call was taken over, or that has finished a job, does next: stand
  // by (now, or the next time a standby is needed: then call standBy), run the job handed
  // to it (left in `job`), or end (no work came within kIdleTime, too many threads wait
  // already, or reading has ended).
  enum class Next { Standby, Job, End };
  Next awaitWork(std::function<void()>& job);
  // Gives `job` to a thread waiting in awaitWork: false (job untouched) when none waits.
  bool handOff(std::function<void()>& job);
  // The standby's watch, by the thread beginCall asked for or one that awaitStandby
  // admitted: true when it reads now; false when it should end.
  bool standBy();

  // Reading has ended for good: the standby ends, and no thread stands by later.
  void end();

  // Threads waiting in awaitWork.
  size_t waitingThreads();

 private:
  static constexpr uint64_t kAnswering = 1;  // the low bit of turn_
  void wakeStandby();
  // The standby stops standing by unless a call began after `seen`; true when it ends.
  bool retire(uint64_t seen);

  // Counts up by one as a call begins (odd: a call is being answered by the reader) and
  // again as it ends or is taken over (even: the reader reads). The reading thread and
  // the standby race for the step from odd to even; the winner reads on.
  std::atomic<uint64_t> turn_{0};
  std::atomic<bool> standby_{false};  // a thread stands by (or is being started to)
  std::atomic<bool> asleep_{false};   // the standby sleeps until woken, not ticking
  std::atomic<bool> urgent_{false};   // takeOverNow: take over without waiting for a tick
  std::atomic<bool> ended_{false};
  std::atomic<uint32_t> wake_{0};     // the standby's futex word, counting wake-ups

  // A thread waiting for work; `standby` or `job` is set before it is woken.
  struct Waiting {
    Parker wake;
    bool standby = false;
    std::function<void()> job;
  };
  std::mutex m_;  // guards idle_ and orders claiming the standby with it retiring
  std::vector<Waiting*> idle_;  // the one that waited least last: it is taken first
};

}  // namespace dbus1
