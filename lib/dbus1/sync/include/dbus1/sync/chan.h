// Bounded queues between threads, in the manner of channels.
//
// `Chan<T>` is a handle to a shared queue; copies refer to the same queue and compare
// equal. A default-constructed handle is "no queue": operations on it never become ready
// (a blocking one waits for ever, a select skips it).
//
//   capacity n > 0   send waits while n values are queued
//   capacity 0       send waits until a receiver takes the value (hand-over)
//   close()          wakes every waiting sender (its send fails) and receiver; receivers
//                    drain what is queued, then see the queue closed
//   post()           a send that never waits: a value that finds no room is parked as a
//                    waiting sender no thread stands behind; it moves in, in turn with
//                    the other waiting senders, as room is made, and close() drops it
//
// `Select` waits for the first of several sends and receives, optionally with a timeout,
// and performs exactly one of them. Cases are tried in the order given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dbus1/sync/parker.h"

namespace dbus1 {

enum class ChanStatus { Ok, WouldBlock, Closed, TimedOut };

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

// One case of a Select: a send of a value or a receive into an optional.
struct SelectCase {
  std::shared_ptr<chandetail::ChanBase> ch;  // null: never ready
  bool send = false;
  void* ptr = nullptr;
};

// `index` is the case performed, or -1 when none was (timed out, or nothing ready in a
// non-blocking select). `ok` is false when that case found its queue closed: a receive got
// no value, a send did not deliver.
struct SelectResult {
  int index = -1;
  bool ok = false;
};

namespace chandetail {
enum class Mode { Block, Poll, Deadline };
SelectResult selectImpl(const SelectCase* cases, size_t n, Mode mode, std::chrono::steady_clock::time_point deadline);
}  // namespace chandetail

// Waits until one case can be performed and performs it.
inline SelectResult Select(std::initializer_list<SelectCase> cases) {
  return chandetail::selectImpl(cases.begin(), cases.size(), chandetail::Mode::Block, {});
}
// Performs a case that is ready now, or none.
inline SelectResult TrySelect(std::initializer_list<SelectCase> cases) {
  return chandetail::selectImpl(cases.begin(), cases.size(), chandetail::Mode::Poll, {});
}
inline SelectResult SelectUntil(std::initializer_list<SelectCase> cases, std::chrono::steady_clock::time_point t) {
  return chandetail::selectImpl(cases.begin(), cases.size(), chandetail::Mode::Deadline, t);
}
template <class Rep, class Period>
SelectResult SelectFor(std::initializer_list<SelectCase> cases, std::chrono::duration<Rep, Period> d) {
  return SelectUntil(cases, std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

template <class T>
class Chan {
 public:
  Chan() = default;  // no queue
  explicit Chan(size_t capacity) : s_(std::make_shared<chandetail::ChanState<T>>(capacity)) {}

  explicit operator bool() const { return s_ != nullptr; }
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  size_t capacity() const { return s_ ? s_->cap : 0; }
  // Values queued now.
  size_t size() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->buf.size();
  }
  bool closed() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->closed;
  }

  // Waits for room (or a receiver); false when the queue is or becomes closed.
  bool send(T v) const { return Select({Send(v)}).ok; }
  ChanStatus trySend(T v) const { return status(TrySelect({Send(v)}), ChanStatus::WouldBlock); }
  template <class Rep, class Period>
  ChanStatus sendFor(T v, std::chrono::duration<Rep, Period> d) const {
    return status(SelectFor({Send(v)}, d), ChanStatus::TimedOut);
  }
  // Delivers v now or parks it until there is room (see above); never waits. False when
  // the queue is closed (or there is no queue).
  bool post(T v) const {
    if (!s_) return false;
    chandetail::Wakes wakes;
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->postLocked(std::move(v), wakes);
  }

  // Waits for a value; none when the queue is closed and drained.
  std::optional<T> recv() const {
    std::optional<T> out;
    Select({Recv(out)});
    return out;
  }
  ChanStatus tryRecv(T& out) const {
    std::optional<T> v;
    ChanStatus st = status(TrySelect({Recv(v)}), ChanStatus::WouldBlock);
    if (v) out = std::move(*v);
    return st;
  }
  template <class Rep, class Period>
  ChanStatus recvFor(T& out, std::chrono::duration<Rep, Period> d) const {
    std::optional<T> v;
    ChanStatus st = status(SelectFor({Recv(v)}, d), ChanStatus::TimedOut);
    if (v) out = std::move(*v);
    return st;
  }

  // Closes the queue; false when it was closed already.
  bool close() const {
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

  // Select cases. A send case moves from `v` only when it is performed.
  SelectCase Send(T& v) const { return SelectCase{s_, true, &v}; }
  SelectCase Recv(std::optional<T>& out) const { return SelectCase{s_, false, &out}; }

 private:
  static ChanStatus status(const SelectResult& r, ChanStatus none) {
    if (r.index < 0) return none;
    return r.ok ? ChanStatus::Ok : ChanStatus::Closed;
  }

  std::shared_ptr<chandetail::ChanState<T>> s_;
};

}  // namespace dbus1
