// The queues behind Chan<T> (chan.h): the waiting parties, the values, the locks; and
// Chan<T>'s operations on them. Included where a queue of a new value type is built into
// the library (an explicit instantiation: `template class Chan<X>;`) and by the white-box
// tests; everything else uses chan.h.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "dbus1/sync/chan.h"
#include "dbus1/sync/parker.h"

namespace dbus1 {

namespace chandetail {

// The waiting threads a queue operation completed, woken once the operation has let go
// of every queue lock: a woken thread may return and end the queue (its last handle may
// be in that thread's hands) right away, so nothing of the queue may be touched after the
// wake-up. Declared before the lock, so it is destroyed after it.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    for (size_t i = 0; i < n_ && i < kFew; ++i) few_[i]->unpark();
    for (Parker* p : more_) p->unpark();
  }
  void add(Parker* p) {
    if (n_ < kFew)
      few_[n_] = p;
    else
      more_.push_back(p);
    ++n_;
  }

 private:
  static constexpr size_t kFew = 2;
  Parker* few_[kFew];
  std::vector<Parker*> more_;
  size_t n_ = 0;
};

// One thread blocked in a send, receive or select, or a parked value (see post()).
struct Waiter {
  static constexpr int kTimedOut = -2;
  std::atomic<int> fired{-1};  // the case that completed it, or kTimedOut
  bool ok = false;             // a value moved (false: the queue was closed); set before the wake
  Parker wake;                 // the completing side has finished the transfer
  // Set for a parked value: called instead of waking anyone, and frees the parked value.
  void (*release)(Waiter*) = nullptr;

  bool claim(int idx) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, idx);
  }
  // With the queue locked, after the transfer: the thread is woken through `wakes`.
  void complete(bool transferred, Wakes& wakes) {
    if (release) {
      release(this);
      return;
    }
    ok = transferred;
    wakes.add(&wake);
  }
};

// A waiting party registered on one queue; `ptr` is the sender's T or the receiver's
// std::optional<T>.
struct Entry {
  Waiter* w;
  int idx;
  void* ptr;
};

class ChanBase {
 public:
  virtual ~ChanBase() = default;

  // With m held: performs the operation at once if it can. Returns false when it would
  // have to wait; otherwise `ok` tells whether a value moved (false: queue closed).
  virtual bool tryRecvLocked(void* dst, bool& ok, Wakes& wakes) = 0;
  virtual bool trySendLocked(void* src, bool& ok, Wakes& wakes) = 0;

  void removeWaiter(Waiter* w);
  // With m held: takes the first waiting party of `q` that is still free.
  static bool claimFirst(std::list<Entry>& q, Entry& out);

  std::mutex m;
  std::list<Entry> recvq;
  std::list<Entry> sendq;
  bool closed = false;
};

// A value that post() could not deliver at once, waiting in a queue's sendq.
template <class T>
struct Parked : Waiter {
  explicit Parked(T v) : value(std::move(v)) { release = [](Waiter* w) { delete static_cast<Parked*>(w); }; }
  T value;
};

template <class T>
class ChanState final : public ChanBase {
 public:
  explicit ChanState(size_t capacity) : cap(capacity) {}
  // Only parked values can still be waiting here: a thread in a send holds the queue.
  ~ChanState() override {
    for (const Entry& e : sendq)
      if (e.w->release) e.w->release(e.w);
  }

  // With m held: delivers v now if it can, else parks it behind the waiting senders (while
  // any sender waits there is no room, so this keeps their order). False when closed.
  bool postLocked(T&& v, Wakes& wakes) {
    bool ok = false;
    if (trySendLocked(&v, ok, wakes)) return ok;
    auto* p = new Parked<T>(std::move(v));
    sendq.push_back(Entry{p, 0, &p->value});
    return true;
  }

  bool tryRecvLocked(void* dst, bool& ok, Wakes& wakes) override {
    auto& out = *static_cast<std::optional<T>*>(dst);
    Entry e{};
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      if (claimFirst(sendq, e)) {  // room now: a waiting sender's value moves in
        buf.push_back(std::move(*static_cast<T*>(e.ptr)));
        e.w->complete(true, wakes);
      }
      ok = true;
      return true;
    }
    if (claimFirst(sendq, e)) {  // hand-over from a waiting sender
      out.emplace(std::move(*static_cast<T*>(e.ptr)));
      e.w->complete(true, wakes);
      ok = true;
      return true;
    }
    if (closed) {
      out.reset();
      ok = false;
      return true;
    }
    return false;
  }

  bool trySendLocked(void* src, bool& ok, Wakes& wakes) override {
    if (closed) {
      ok = false;
      return true;
    }
    Entry e{};
    if (buf.empty() && claimFirst(recvq, e)) {
      static_cast<std::optional<T>*>(e.ptr)->emplace(std::move(*static_cast<T*>(src)));
      e.w->complete(true, wakes);
      ok = true;
      return true;
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(*static_cast<T*>(src)));
      ok = true;
      return true;
    }
    return false;
  }

  std::deque<T> buf;
  const size_t cap;
};

}  // namespace chandetail

template <class T>
Chan<T>::Chan(size_t capacity) : s_(std::make_shared<chandetail::ChanState<T>>(capacity)) {}

template <class T>
size_t Chan<T>::capacity() const {
  return s_ ? s_->cap : 0;
}

template <class T>
size_t Chan<T>::size() const {
  if (!s_) return 0;
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->buf.size();
}

template <class T>
bool Chan<T>::closed() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->closed;
}

namespace chandetail {
inline ChanStatus status(const SelectResult& r, ChanStatus none) {
  if (r.index < 0) return none;
  return r.ok ? ChanStatus::Ok : ChanStatus::Closed;
}
}  // namespace chandetail

template <class T>
bool Chan<T>::send(T v) const {
  return Select({Send(v)}).ok;
}

template <class T>
ChanStatus Chan<T>::trySend(T v) const {
  return chandetail::status(TrySelect({Send(v)}), ChanStatus::WouldBlock);
}

template <class T>
ChanStatus Chan<T>::sendFor(T v, Duration d) const {
  return chandetail::status(SelectFor({Send(v)}, d), ChanStatus::TimedOut);
}

template <class T>
bool Chan<T>::post(T v) const {
  if (!s_) return false;
  chandetail::Wakes wakes;
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->postLocked(std::move(v), wakes);
}

template <class T>
std::optional<T> Chan<T>::recv() const {
  std::optional<T> out;
  Select({Recv(out)});
  return out;
}

template <class T>
ChanStatus Chan<T>::tryRecv(T& out) const {
  std::optional<T> v;
  ChanStatus st = chandetail::status(TrySelect({Recv(v)}), ChanStatus::WouldBlock);
  if (v) out = std::move(*v);
  return st;
}

template <class T>
ChanStatus Chan<T>::recvFor(T& out, Duration d) const {
  std::optional<T> v;
  ChanStatus st = chandetail::status(SelectFor({Recv(v)}, d), ChanStatus::TimedOut);
  if (v) out = std::move(*v);
  return st;
}

template <class T>
bool Chan<T>::close() const {
  if (!s_) return false;
  chandetail::Wakes wakes;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->closed) return false;
    s_->closed = true;
    chandetail::Entry e{};
    while (chandetail::ChanBase::claimFirst(s_->recvq, e)) {
      static_cast<std::optional<T>*>(e.ptr)->reset();
      e.w->complete(false, wakes);
    }
    while (chandetail::ChanBase::claimFirst(s_->sendq, e)) e.w->complete(false, wakes);
  }
  return true;
}

template <class T>
SelectCase Chan<T>::Send(T& v) const {
  return SelectCase{s_, true, &v};
}

template <class T>
SelectCase Chan<T>::Recv(std::optional<T>& out) const {
  return SelectCase{s_, false, &out};
}

}  // namespace dbus1
