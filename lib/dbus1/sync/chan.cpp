#include "dbus1/sync/chan_state.h"

#include <algorithm>
#include <vector>

namespace dbus1::chandetail {

void ChanBase::removeWaiter(Waiter* w) {
  recvq.remove_if([w](const Entry& e) { return e.w == w; });
  sendq.remove_if([w](const Entry& e) { return e.w == w; });
}

bool ChanBase::claimFirst(std::list<Entry>& q, Entry& out) {
  while (!q.empty()) {
    Entry e = q.front();
    q.pop_front();
    // A party that another queue (or its timeout) completed first stays registered here
    // until it removes itself under this lock, so its entry is still safe to look at.
    if (e.w->claim(e.idx)) {
      out = e;
      return true;
    }
  }
  return false;
}

namespace {

// Locks the distinct queues of a select in address order, so two selects over the same
// queues never wait for each other's locks.
class LockAll {
 public:
  LockAll(const SelectCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (cases[i].ch) add(cases[i].ch.get());
    std::sort(begin(), end());
    n_ = static_cast<size_t>(std::unique(begin(), end()) - begin());
    lock();
  }
  ~LockAll() {
    if (locked_) unlock();
  }
  void lock() {
    for (ChanBase* c : *this) c->m.lock();
    locked_ = true;
  }
  void unlock() {
    for (ChanBase** it = end(); it != begin();) (*--it)->m.unlock();
    locked_ = false;
  }
  ChanBase** begin() { return many_.empty() ? few_ : many_.data(); }
  ChanBase** end() { return begin() + n_; }

 private:
  // Most selects name one or two queues: those need no allocation.
  void add(ChanBase* c) {
    if (n_ < kFew) {
      few_[n_++] = c;
      return;
    }
    if (many_.empty()) many_.assign(few_, few_ + n_);
    many_.push_back(c);
    ++n_;
  }
  static constexpr size_t kFew = 4;
  ChanBase* few_[kFew];
  std::vector<ChanBase*> many_;
  size_t n_ = 0;
  bool locked_ = false;
};

}  // namespace

SelectResult selectImpl(const SelectCase* cases, size_t n, Mode mode, std::chrono::steady_clock::time_point deadline) {
  Wakes wakes;  // destroyed after the locks are let go
  LockAll locks(cases, n);
  for (size_t i = 0; i < n; ++i) {
    const SelectCase& c = cases[i];
    if (!c.ch) continue;
    bool ok = false;
    if (c.send ? c.ch->trySendLocked(c.ptr, ok, wakes) : c.ch->tryRecvLocked(c.ptr, ok, wakes))
      return {static_cast<int>(i), ok};
  }
  if (mode == Mode::Poll) return {};

  Waiter w;
  size_t entries = 0;
  for (size_t i = 0; i < n; ++i) {
    const SelectCase& c = cases[i];
    if (!c.ch) continue;
    (c.send ? c.ch->sendq : c.ch->recvq).push_back(Entry{&w, static_cast<int>(i), c.ptr});
    ++entries;
  }
  locks.unlock();

  SelectResult r;
  bool timedOut = false;
  if (mode == Mode::Deadline && !w.wake.parkUntil(deadline) && w.claim(Waiter::kTimedOut)) timedOut = true;
  if (!timedOut) {
    // Completed (or being completed: whoever claimed the waiter finishes the transfer).
    w.wake.park();
    r.index = w.fired.load();
    r.ok = w.ok;
    // The completing side took the one entry off its queue and let go of the queue before
    // waking this thread: nothing is left to remove.
    if (entries == 1) return r;
  }

  locks.lock();
  for (ChanBase* c : locks) c->removeWaiter(&w);
  return r;
}

}  // namespace dbus1::chandetail
