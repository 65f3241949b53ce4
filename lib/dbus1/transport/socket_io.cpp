/*
 * Reads, writes and connects on sockets under an optional deadline. With one, reads and writes
 * wait in socketWaitUntil, try without blocking, and wait again if the socket was not ready after
 * all. The deadline is a fixed point in time, so retries never extend it. With kNoDeadline the
 * wait is skipped and the call itself blocks, as the descriptor's own mode has it.
 */
#include "socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "syserr.h"

namespace dbus1 {

Err socketWaitUntil(int fd, short events, Deadline deadline, const char* step) {
  if (deadline == kNoDeadline) return {};
  for (;;) {
    // Rounding up keeps the wait from ending early: 0.3 ms left gives 1, where truncation would
    // give 0 and report a timeout too soon.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return errTimeout(step);
    pollfd p{fd, events, 0};
    // A longer wait is cut to INT_MAX; poll then returns 0 and the loop works out the rest anew.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r > 0) return {};  // ready, or an error the next operation reports
    if (r < 0 && errno != EINTR) return sysErr("poll", errno);
  }
}

Err socketRead(int fd, uint8_t* buf, size_t n, size_t& got, Deadline deadline) {
  got = 0;
  for (;;) {
    if (Err e = socketWaitUntil(fd, POLLIN, deadline, "read")) return e;
    ssize_t r = ::recv(fd, buf, n, deadline == kNoDeadline ? 0 : MSG_DONTWAIT);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return {};
    }
    // A request for zero bytes also yields 0, which must not pass for the end of the stream.
    if (r == 0) return n == 0 ? Err() : errEOF();
    if (errno != EINTR && errno != EAGAIN) return sysErr("read", errno);
  }
}

Err socketWrite(int fd, const uint8_t* buf, size_t n, size_t& written, Deadline deadline) {
  written = 0;
  const int flags = MSG_NOSIGNAL | (deadline == kNoDeadline ? 0 : MSG_DONTWAIT);
  while (written < n) {
    if (Err e = socketWaitUntil(fd, POLLOUT, deadline, "write")) return e;
    ssize_t r = ::send(fd, buf + written, n - written, flags);
    if (r < 0) {
      // Without a deadline EAGAIN is returned as an error: socketWaitUntil would not wait, so a
      // retry would spin.
      if (errno == EINTR || (errno == EAGAIN && deadline != kNoDeadline)) continue;
      return sysErr("write", errno);
    }
    written += static_cast<size_t>(r);
  }
  return {};
}

Err socketWritePieces(int fd, const Bytes* pieces, size_t n, const void* control, size_t controlLen) {
  std::vector<iovec> iov;
  iov.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!pieces[i].empty()) iov.push_back(iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()});
  }
  size_t first = 0;  // the first iovec not sent whole
  while (first < iov.size()) {
    msghdr m{};
    m.msg_iov = iov.data() + first;
    // sendmsg refuses more than IOV_MAX entries; the remainder goes out in later rounds.
    m.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    if (control != nullptr) {  // only with the first bytes
      m.msg_control = const_cast<void*>(control);
      m.msg_controllen = controlLen;
    }
    ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysErr("write", errno);
    }
    // The control data went with the bytes just sent; attaching it again would pass its
    // descriptors twice.
    control = nullptr;
    // With pieces of 10, 20 and 5 bytes and 15 sent, the first is passed over and the second
    // resumes at offset 5 with 15 bytes to go.
    auto left = static_cast<size_t>(r);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Err socketConnect(int fd, const void* addr, unsigned addrLen, Deadline deadline) {
  const auto* sa = static_cast<const sockaddr*>(addr);
  if (deadline == kNoDeadline) {
    while (::connect(fd, sa, addrLen) != 0)
      if (errno != EINTR) return sysErr("connect", errno);
    return {};
  }
  // Non-blocking: a TCP connect goes on in the background (EINPROGRESS, then POLLOUT and
  // SO_ERROR); a Unix-domain connect to a full backlog says EAGAIN at once and is tried
  // again until the deadline.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return sysErr("fcntl", errno);
  Err result;
  for (;;) {
    if (::connect(fd, sa, addrLen) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result = errTimeout("connect");
        break;
      }
      ::usleep(2000);  // the listener's backlog is full: wait for it to accept
      continue;
    }
    if (errno != EINPROGRESS) {
      result = sysErr("connect", errno);
      break;
    }
    result = socketWaitUntil(fd, POLLOUT, deadline, "connect");
    if (!result) {
      // POLLOUT only says that the attempt has ended; SO_ERROR tells how, with 0 for success.
      int soErr = 0;
      socklen_t len = sizeof(soErr);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) result = sysErr("connect", soErr);
    }
    break;
  }
  // Success and failure both come through here, because later calls without a deadline rely on the
  // original blocking mode. An earlier error takes precedence over a failed restore.
  if (::fcntl(fd, F_SETFL, fl) != 0 && !result) result = sysErr("fcntl", errno);
  return result;
}

bool socketWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // poll reports POLLERR and POLLHUP unasked, possibly along with POLLOUT, so a broken connection
  // is ruled out separately.
  return r == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

Err socketShutdown(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return sysErr("shutdown", errno);
  return {};
}

}  // namespace dbus1
