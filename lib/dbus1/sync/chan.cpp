#include "dbus1/sync/chan.h"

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
      if (cases[i].ch) chans_.push_back(cases[i].ch.get());
    std::sort(chans_.begin(), chans_.end());
    chans_.erase(std::unique(chans_.begin(), chans_.end()), chans_.end());
    lock();
  }
  ~LockAll() {
    if (locked_) unlock();
  }
  void lock() {
    for (ChanBase* c : chans_) c->m.lock();
    locked_ = true;
  }
  void unlock() {
    for (auto it = chans_.rbegin(); it != chans_.rend(); ++it) (*it)->m.unlock();
    locked_ = false;
  }
  const std::vector<ChanBase*>& chans() const { return chans_; }

 private:
  std::vector<ChanBase*> chans_;
  bool locked_ = false;
};

}  // namespace

SelectResult selectImpl(const SelectCase* cases, size_t n, Mode mode, std::chrono::steady_clock::time_point deadline) {
  LockAll locks(cases, n);
  for (size_t i = 0; i < n; ++i) {
    const SelectCase& c = cases[i];
    if (!c.ch) continue;
    bool ok = false;
    if (c.send ? c.ch->trySendLocked(c.ptr, ok) : c.ch->tryRecvLocked(c.ptr, ok)) return {static_cast<int>(i), ok};
  }
  if (mode == Mode::Poll) return {};

  Waiter w;
  for (size_t i = 0; i < n; ++i) {
    const SelectCase& c = cases[i];
    if (!c.ch) continue;
    (c.send ? c.ch->sendq : c.ch->recvq).push_back(Entry{&w, static_cast<int>(i), c.ptr});
  }
  locks.unlock();

  SelectResult r;
  {
    std::unique_lock<std::mutex> lk(w.m);
    if (mode == Mode::Deadline) {
      if (!w.cv.wait_until(lk, deadline, [&] { return w.done; }) && w.claim(Waiter::kTimedOut)) {
        r.index = -1;
      }
    }
    if (w.fired.load() != Waiter::kTimedOut) {
      w.cv.wait(lk, [&] { return w.done; });
      r.index = w.fired.load();
      r.ok = w.ok;
    }
  }

  locks.lock();
  for (ChanBase* c : locks.chans()) c->removeWaiter(&w);
  return r;
}

}  // namespace dbus1::chandetail
