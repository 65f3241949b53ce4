// Plain stream operations on a socket, shared by the transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbus1/base/deadline.h"
#include "dbus1/base/err.h"
#include "dbus1/wire/bytes.h"
#include "dbus1/wire/io.h"

namespace dbus1 {

// Waits until the socket has one of `events` (POLLIN, POLLOUT) or an error, or until the
// deadline: a TimeoutError naming `step` then. At once with kNoDeadline.
Err socketWaitUntil(int fd, short events, Deadline deadline, const char* step);
// One receive: at least one byte, EOFError at the end of the stream, or the error; a
// TimeoutError when no byte came by the deadline.
Err socketRead(int fd, uint8_t* buf, size_t n, size_t& got, Deadline deadline = kNoDeadline);
// Sends all n bytes (never raising SIGPIPE); `written` tells how many went out. A
// TimeoutError when the peer has not taken them all by the deadline.
Err socketWrite(int fd, const uint8_t* buf, size_t n, size_t& written, Deadline deadline = kNoDeadline);
// Connects `fd` (a new stream socket) to `addr` by the deadline: a TimeoutError when the
// server has not taken the connection by then (its backlog full, a stalled listener).
Err socketConnect(int fd, const void* addr, unsigned addrLen, Deadline deadline);
// Sends the bytes of all the pieces in order, with `control` (ancillary data, may be
// empty) on the first byte (never raising SIGPIPE).
Err socketWritePieces(int fd, const Bytes* pieces, size_t n, const void* control = nullptr, size_t controlLen = 0);
// Whether the socket has room for more output now (never waits).
bool socketWritable(int fd);
// Shuts the socket down both ways, so a read pending in another thread returns.
Err socketShutdown(int fd);

// A sink that writes to a socket.
class SocketSink : public Sink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  Err Write(const uint8_t* buf, size_t n) override {
    size_t written = 0;
    return socketWrite(fd_, buf, n, written);
  }
  // Pieces go out with one sendmsg over all of them (fewer if the socket takes less).
  bool TakesPieces() const override { return true; }
  Err WritePieces(const Bytes* pieces, size_t n) override { return socketWritePieces(fd_, pieces, n); }

 private:
  int fd_;
};

}  // namespace dbus1
