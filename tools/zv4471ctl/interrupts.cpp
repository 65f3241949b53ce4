/*
 * Turns SIGINT and SIGTERM into queue entries: start() blocks both, opens a signalfd and an
 * eventfd, and launches a thread that polls the two. The destructor writes to the eventfd and
 * joins the thread before closing the descriptors and the queue, since the thread uses them until
 * it ends.
 */
#include "interrupts.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zvctl {

std::pair<std::unique_ptr<InterruptWatch>, dbus1::Err> InterruptWatch::start() {
  std::unique_ptr<InterruptWatch> w(new InterruptWatch);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr))
    return {nullptr, dbus1::Err::plain(std::string("blocking signals: ") + strerror(e))};
  w->signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  w->stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (w->signalFd_ < 0 || w->stopFd_ < 0) {
    dbus1::Err err = dbus1::Err::plain(std::string("signalfd: ") + strerror(errno));
    return {nullptr, err};  // the destructor closes what was opened
  }
  // Started last, when both descriptors are set. The raw pointer stays valid because moving the
  // unique_ptr does not move the object, and the destructor joins the thread.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return {std::move(w), dbus1::Err()};
}

void InterruptWatch::run() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping is tested first, so a signal that is ready at the same moment is not queued.
    if (fds[1].revents) return;
    if (fds[0].revents) {
      signalfd_siginfo info;
      if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        signals_.trySend(static_cast<int>(info.ssi_signo));
    }
  }
}

InterruptWatch::~InterruptWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) {
      // An eventfd write fails only when the counter is full, and then the thread wakes anyway.
    }
    thread_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (stopFd_ >= 0) close(stopFd_);
  signals_.close();
}

}  // namespace zvctl
