#include "socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "syserr.h"

namespace dbus1 {

Err socketRead(int fd, uint8_t* buf, size_t n, size_t& got) {
  got = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return {};
    }
    if (r == 0) return n == 0 ? Err() : errEOF();
    if (errno != EINTR) return sysErr("read", errno);
  }
}

Err socketWrite(int fd, const uint8_t* buf, size_t n, size_t& written) {
  written = 0;
  while (written < n) {
    ssize_t r = ::send(fd, buf + written, n - written, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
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
    control = nullptr;
    auto left = static_cast<size_t>(r);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

bool socketWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

Err socketShutdown(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return sysErr("shutdown", errno);
  return {};
}

}  // namespace dbus1
