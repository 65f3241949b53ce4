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
//
// The handle is all this header shows: the queue itself is the library's own. Queues of
// the values the library hands out are built into it (Message, Signal,
// std::shared_ptr<Call>), and so are those of std::monostate, int, bool and std::string.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>

namespace dbus1 {

enum class ChanStatus { Ok, WouldBlock, Closed, TimedOut };

namespace chandetail {
class ChanBase;  // a queue, whatever it carries
template <class T>
class ChanState;  // a queue of T
}  // namespace chandetail

// One case of a Select: a send of a value or a receive into an optional. Made by
// Chan::Send and Chan::Recv.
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
  using Duration = std::chrono::steady_clock::duration;

  Chan() = default;  // no queue
  explicit Chan(size_t capacity);

  explicit operator bool() const { return s_ != nullptr; }
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  size_t capacity() const;
  // Values queued now.
  size_t size() const;
  bool closed() const;

  // Waits for room (or a receiver); false when the queue is or becomes closed.
  bool send(T v) const;
  ChanStatus trySend(T v) const;
  ChanStatus sendFor(T v, Duration d) const;
  // Delivers v now or parks it until there is room (see above); never waits. False when
  // the queue is closed (or there is no queue).
  bool post(T v) const;

  // Waits for a value; none when the queue is closed and drained.
  std::optional<T> recv() const;
  ChanStatus tryRecv(T& out) const;
  ChanStatus recvFor(T& out, Duration d) const;

  // Closes the queue; false when it was closed already.
  bool close() const;

  // Select cases. A send case moves from `v` only when it is performed.
  SelectCase Send(T& v) const;
  SelectCase Recv(std::optional<T>& out) const;

 private:
  std::shared_ptr<chandetail::ChanState<T>> s_;
};

}  // namespace dbus1
