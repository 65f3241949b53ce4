/*
 * Blocks the calling thread until SIGINT or SIGTERM arrives or a one-shot fires, by polling two
 * descriptors. A signalfd delivers the signals as data, and a helper thread turns the one-shot
 * into a write on an eventfd. RunUntilSignal waits this way on a connection's end and turns the
 * outcome into an error or none.
 */
#include "dbus1/conn/run.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <cstdint>
#include <optional>
#include <thread>
#include <variant>

#include "dbus1/conn/conn.h"
#include "dbus1/wire/fd.h"

namespace dbus1 {

namespace {

Err sysErr(const char* what) { return Err::plain(std::string("dbus: ") + what + ": " + std::strerror(errno)); }

// The calling thread's mask, restored when this goes.
class MaskRestored {
 public:
  MaskRestored() { pthread_sigmask(SIG_SETMASK, nullptr, &old_); }
  ~MaskRestored() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  MaskRestored(const MaskRestored&) = delete;
  MaskRestored& operator=(const MaskRestored&) = delete;
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

}  // namespace

std::pair<int, Err> WaitForSignal(const OneShot& stop) {
  // Declared first, so destroyed last: every return, the early error ones included, puts the
  // caller's mask back.
  MaskRestored restore;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Every signal blocked while the watcher starts (it inherits the mask and must take
  // none of the program's), then the old mask and the two.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  UniqueFD sfd(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sfd.get() < 0) return {0, sysErr("signalfd")};
  UniqueFD stopped(eventfd(0, EFD_CLOEXEC));
  if (stopped.get() < 0) return {0, sysErr("eventfd")};
  // The watcher turns `stop` into a readable descriptor; `done` ends it when a signal came.
  Chan<std::monostate> done(0);
  std::thread watcher;
  try {
    // The thread holds a plain descriptor number and a reference to `stop`, so it must be joined
    // before either goes.
    watcher = std::thread([&stop, done, fd = stopped.get()] {
      std::optional<std::monostate> none;
      Select({stop.Done().Recv(none), done.Recv(none)});
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  } catch (const std::system_error&) {
    return {0, Err::plain("dbus: no thread to watch for the stop")};
  }
  sigset_t waiting = restore.old();
  sigaddset(&waiting, SIGINT);
  sigaddset(&waiting, SIGTERM);
  pthread_sigmask(SIG_SETMASK, &waiting, nullptr);

  int sig = 0;
  Err err;
  for (;;) {
    pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = sysErr("poll");
      break;
    }
    signalfd_siginfo info;
    // Looked at before the eventfd, so a signal wins when both are ready. The read does not block:
    // without a whole record the loop goes on.
    if (fds[0].revents && read(sfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      sig = static_cast<int>(info.ssi_signo);
      break;
    }
    if (fds[1].revents) break;
  }
  // Releases a watcher still waiting in Select; after a signal the join would otherwise hang.
  done.close();
  watcher.join();
  return {sig, err};
}

Err RunUntilSignal(Conn& conn) {
  auto [sig, err] = WaitForSignal(conn.Ended());
  // A signal leaves err empty, which is success; neither signal nor error means the connection
  // ended.
  if (err || sig != 0) return err;
  if (Err why = conn.EndReason()) return why;
  return Err::make<ConnStateError>("the connection was closed");
}

}  // namespace dbus1
