/*
 * Wraps socket calls, retrying interrupted transfers and returning failures as Err; a read stops
 * at the first bytes received, a write continues until all are sent.
 */
#include "dbus1/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

#include "dbus1/syserr.h"

namespace dbus1 {

Err socketRead(int fd, uint8_t* buf, size_t n, size_t& got) {
  got = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return {};
    }
    // Zero means the peer closed the stream, unless no bytes were asked for.
    if (r == 0) return n == 0 ? Err() : errEOF();
    if (errno != EINTR) return sysErr("read", errno);
  }
}

Err socketWrite(int fd, const uint8_t* buf, size_t n, size_t& written) {
  written = 0;
  while (written < n) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    ssize_t r = ::send(fd, buf + written, n - written, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysErr("write", errno);
    }
    written += static_cast<size_t>(r);
  }
  return {};
}

Err socketShutdown(int fd) {
  // A socket no longer connected counts as shut down.
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return sysErr("shutdown", errno);
  return {};
}

}  // namespace dbus1
