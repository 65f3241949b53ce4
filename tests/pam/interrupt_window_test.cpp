// Ctrl-C while the module waits for a finger: SIGINT is the module's inside the window
// only, and the host's own disposition is back, untouched, once it closes.
#include <gtest/gtest.h>
#include <signal.h>

#include "interrupt_window.h"

namespace zvpam {
namespace {

volatile sig_atomic_t hostSaw = 0;
void hostHandler(int) { hostSaw = hostSaw + 1; }

struct sigaction current() {
  struct sigaction sa {};
  sigaction(SIGINT, nullptr, &sa);
  return sa;
}

// Installs a host disposition for the test's length and puts the runner's back after.
class HostDisposition {
 public:
  explicit HostDisposition(void (*handler)(int), int flags = 0) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR2);
    sa.sa_flags = flags;
    sigaction(SIGINT, &sa, &saved_);
  }
  ~HostDisposition() { sigaction(SIGINT, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

TEST(PamInterruptWindow, SigintInsideIsTheModulesAndTheHostsHandlerComesBack) {
  struct Case {
    const char* what;
    void (*handler)(int);
    int flags;
  };
  // (SIG_DFL is left out: a SIGINT after the window would end the test runner; the
  // end-to-end tests send one to a host with the default action.)
  for (const Case& c : {Case{"a handler of the host's", hostHandler, SA_RESTART},
                        Case{"a plain handler", hostHandler, 0}, Case{"ignored", SIG_IGN, 0}}) {
    SCOPED_TRACE(c.what);
    HostDisposition host(c.handler, c.flags);
    struct sigaction before = current();
    hostSaw = 0;
    {
      InterruptWindow w;
      EXPECT_FALSE(w.interrupted());
      raise(SIGINT);
      EXPECT_TRUE(w.interrupted());
      EXPECT_EQ(hostSaw, 0);  // the person pressed it to skip the finger, not to end the host
    }
    struct sigaction after = current();
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
    EXPECT_EQ(sigismember(&after.sa_mask, SIGUSR2), 1);
    raise(SIGINT);  // outside the window: the host's again
    EXPECT_EQ(hostSaw, c.handler == hostHandler ? 1 : 0);
  }
}

TEST(PamInterruptWindow, ASigintHeldOffUntilTheWindowClosedIsTheHosts) {
  HostDisposition host(hostHandler);
  hostSaw = 0;
  sigset_t intOnly, old;
  sigemptyset(&intOnly);
  sigaddset(&intOnly, SIGINT);
  {
    InterruptWindow w;
    pthread_sigmask(SIG_BLOCK, &intOnly, &old);  // the host holds it off meanwhile
    raise(SIGINT);
    EXPECT_FALSE(w.interrupted());
  }
  EXPECT_EQ(hostSaw, 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);  // delivered now, to the host's handler
  EXPECT_EQ(hostSaw, 1);
}

TEST(PamInterruptWindow, ASecondWindowDoesNotTakeSigint) {
  HostDisposition host(hostHandler);
  hostSaw = 0;
  InterruptWindow outer;
  {
    InterruptWindow inner;
    raise(SIGINT);
    EXPECT_FALSE(inner.interrupted());
    EXPECT_TRUE(outer.interrupted());
  }
  // The inner one's close left the outer one's handler in place.
  raise(SIGINT);
  EXPECT_EQ(hostSaw, 0);
}

TEST(PamInterruptWindow, EachWindowStartsUninterrupted) {
  HostDisposition host(hostHandler);
  {
    InterruptWindow w;
    raise(SIGINT);
    EXPECT_TRUE(w.interrupted());
  }
  InterruptWindow next;
  EXPECT_FALSE(next.interrupted());
}

}  // namespace
}  // namespace zvpam
