// Cancellation contexts.
//
// A `Context` is a handle to a token that ends when its owner cancels it, when its
// deadline passes, or when its parent ends; `Err()` then tells why ("context canceled",
// "context deadline exceeded", or the parent's reason). The background context never ends.
// A default-constructed handle is no context at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "dbus1/base/err.h"
#include "dbus1/sync/chan.h"

namespace dbus1 {

class ContextCanceledError : public ErrorInfo {
 public:
  std::string message() const override { return "context canceled"; }
};
class DeadlineExceededError : public ErrorInfo {
 public:
  std::string message() const override { return "context deadline exceeded"; }
};
Err ErrCanceled();
Err ErrDeadlineExceeded();

struct ContextState;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // no context
  static Context Background();

  explicit operator bool() const { return s_ != nullptr; }
  bool operator==(const Context& o) const { return s_ == o.s_; }

  // None while the context lives; afterwards the reason it ended.
  dbus1::Err Err() const;
  // Closed when the context ends; never closed for the background context.
  Chan<std::monostate> Done() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context ends.
  void Wait() const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::monostate m;
    return Done().recvFor(m, d) == ChanStatus::Closed;
  }

  // Runs fn once with the reason when the context ends; at once, on this thread, when it
  // has ended already. fn runs on the thread that ends the context (a canceller, a
  // parent's canceller, or the timer thread for a deadline), so it must be short.
  // The returned operation unregisters fn; it returns true when fn had not run yet.
  std::function<bool()> AfterDone(std::function<void(const dbus1::Err&)> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<ContextState> s_;
};

// A child that also ends when the returned operation is called (any number of times).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the given time, with "context deadline exceeded".
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d));
}

}  // namespace dbus1
