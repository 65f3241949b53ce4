/*
 * Keeps contexts as shared states linked into a tree by callbacks. A child registers a callback at
 * its parent; that callback, a canceller and the deadline timer all lead into the same cancel
 * step, where the first reason wins. That step closes the done queue, stops the timer, leaves the
 * parent and runs the callbacks, which carries the end down to the children. The links hold weak
 * references, so they keep no context alive.
 */
#include "dbus1/sync/context.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "dbus1/base/immortal.h"
#include "dbus1/sync/timer.h"

namespace dbus1 {

Err ErrCanceled() {
  static const immortal<Err> e(Err::make<ContextCanceledError>());
  return *e;
}
Err ErrDeadlineExceeded() {
  static const immortal<Err> e(Err::make<DeadlineExceededError>());
  return *e;
}

struct ContextState {
  using Callback = std::function<void(const Err&)>;

  explicit ContextState(bool canEnd) : canEnd(canEnd), done(0) {}

  // Ends the context with `why` unless it has ended already.
  void cancel(const Err& why) {
    // What is to be stopped or run moves out under the lock and is used after its release: a
    // callback may lock this state again, for instance to read the reason, and would otherwise
    // deadlock.
    std::map<uint64_t, Callback> cbs;
    std::function<void()> detach;
    Timer t;
    {
      std::lock_guard<std::mutex> lk(m);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      detach.swap(detachFromParent);
      std::swap(t, timer);
    }
    // The reason is stored before the queue closes, so a thread this wakes finds it set.
    done.close();
    t.Stop();
    if (detach) detach();
    for (auto& [id, fn] : cbs) fn(why);
  }

  // Returns the registration id, or 0 when the context had ended (fn has then run).
  uint64_t add(Callback fn) {
    Err why;
    {
      std::lock_guard<std::mutex> lk(m);
      if (!err) {
        // Ids start at 1, which leaves 0 to mean that nothing was registered.
        uint64_t id = ++nextId;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
      why = err;
    }
    fn(why);
    return 0;
  }

  bool remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(m);
    // False also once cancel() has taken the callback out, even if it has yet to run.
    return callbacks.erase(id) > 0;
  }

  const bool canEnd;
  Chan<std::monostate> done;
  std::optional<Context::Clock::time_point> deadline;  // set before the context is shared

  std::mutex m;
  Err err;
  uint64_t nextId = 0;
  std::map<uint64_t, Callback> callbacks;
  std::function<void()> detachFromParent;  // removes this context's registration at its parent
  Timer timer;                             // the deadline
};

namespace {

[[noreturn]] void nilParent() {
  std::fputs("cannot create context from nil parent\n", stderr);
  std::abort();
}

// A new context that ends with its parent.
std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>(true);
  s->deadline = parent->deadline;
  // A parent that cannot end would never call back, so nothing is registered there.
  if (!parent->canEnd) return s;
  std::weak_ptr<ContextState> weak = s;
  uint64_t id = parent->add([weak](const Err& why) {
    if (auto c = weak.lock()) c->cancel(why);
  });
  if (id == 0) return s;  // the parent had ended; so has the child now
  std::weak_ptr<ContextState> weakParent = parent;
  // The parent may end between add() and this lock; cancel() has then run and would never use a
  // detach stored now.
  std::lock_guard<std::mutex> lk(s->m);
  if (!s->err) {
    s->detachFromParent = [weakParent, id] {
      if (auto p = weakParent.lock()) p->remove(id);
    };
  }
  return s;
}

CancelFunc canceller(const std::shared_ptr<ContextState>& s) {
  std::weak_ptr<ContextState> weak = s;
  return [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled());
  };
}

}  // namespace

Context Context::Background() {
  static const immortal<Context> bg(Context(std::make_shared<ContextState>(false)));
  return *bg;
}

Err Context::Err() const {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->err;
}

Chan<std::monostate> Context::Done() const { return s_->done; }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

void Context::Wait() const { Done().recv(); }

std::function<bool()> Context::AfterDone(std::function<void(const dbus1::Err&)> fn) const {
  if (!s_->canEnd) return [] { return true; };
  uint64_t id = s_->add(std::move(fn));
  if (id == 0) return [] { return false; };
  std::weak_ptr<ContextState> weak = s_;
  return [weak, id] {
    auto s = weak.lock();
    return s && s->remove(id);
  };
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  if (!parent) nilParent();
  auto s = makeChild(parent.s_);
  return {Context(s), canceller(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  if (!parent) nilParent();
  // With a parent due at 5 s and `at` 8 s, the child keeps 5 s and needs no timer.
  if (parent.s_->deadline && *parent.s_->deadline <= at) return WithCancel(parent);  // the parent ends first
  auto s = makeChild(parent.s_);
  s->deadline = at;
  if (at <= Context::Clock::now()) {
    s->cancel(ErrDeadlineExceeded());
  } else {
    std::weak_ptr<ContextState> weak = s;
    Timer t = AfterFuncAt(at, [weak] {
      if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded());
    });
    std::lock_guard<std::mutex> lk(s->m);
    // The child may have ended before its timer was stored; cancel() then found none to stop.
    if (s->err)
      t.Stop();
    else
      s->timer = t;
  }
  return {Context(s), canceller(s)};
}

}  // namespace dbus1
