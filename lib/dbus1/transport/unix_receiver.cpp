#include "unix_receiver.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dbus1/wire/io.h"
#include "syserr.h"

namespace dbus1 {

unixReceiver::~unixReceiver() {
  for (const Batch& b : batches_)
    for (int fd : b.fds) ::close(fd);
}

Err unixReceiver::receive(uint8_t* into, size_t n, size_t& got) {
  got = 0;
  iovec iov{into, n};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_;
  msg.msg_controllen = sizeof(control_);
  // Waiting happens in poll, for input alone: a thread asleep in recvmsg is also woken
  // each time the peer takes bytes this socket sent (the kernel wakes every sleeper on
  // the socket when its output drains), which on a bus costs a second wake-up per call.
  pollfd p{fd_, POLLIN, 0};
  const auto before = std::chrono::steady_clock::now();
  int ready;
  while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  if (ready < 0) return sysErr("poll", errno);
  const auto after = std::chrono::steady_clock::now();
  // A poll that returned at once found input that had come since the last receive.
  constexpr auto kNoWait = std::chrono::microseconds(20);
  const bool waited = after - before > kNoWait || lastReceive_ == std::chrono::steady_clock::time_point{};
  if (begin_ == end_) waitingSince_ = waited ? after : lastReceive_;  // bytes left keep their time
  lastReceive_ = after;
  ssize_t r;
  while ((r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (r < 0) return sysErr("read", errno);
  received_ += static_cast<uint64_t>(r);
  // Whatever descriptors came are queued, so that they get closed even when their message
  // is refused.
  const bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  if (msg.msg_controllen > 0 || truncated) {
    Batch b{received_, {}, truncated};
    if (msg.msg_controllen > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          b.fds.push_back(fd);
        }
      }
    }
    if (truncated) {
      // The message they came with will be refused: give the table's slots back at once,
      // so that the rest of the process (and the error reply) are not starved meanwhile.
      for (int fd : b.fds) ::close(fd);
      b.fds.clear();
    }
    if (!b.fds.empty() || truncated) batches_.push_back(std::move(b));
  }
  if (r == 0) return n == 0 ? Err() : errEOF();
  got = static_cast<size_t>(r);
  return {};
}

Err unixReceiver::fill(size_t n) {
  if (end_ - begin_ >= n) return {};
  if (begin_ + n > buf_.size()) {
    // Move what is left to the front, and make room for the whole message.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() < n) buf_.resize(std::max(n, std::min(std::max<size_t>(buf_.size() * 2, 4096), kMaxKept)));
  }
  while (end_ - begin_ < n) {
    size_t got = 0;
    if (Err e = receive(reinterpret_cast<uint8_t*>(buf_.data()) + end_, buf_.size() - end_, got))
      return e.as<EOFError>() && end_ > begin_ ? errUnexpectedEOF() : e;
    end_ += got;
  }
  return {};
}

Err unixReceiver::readExact(uint8_t* out, size_t n) {
  size_t kept = std::min(n, end_ - begin_);
  std::memcpy(out, buf_.data() + begin_, kept);
  begin_ += kept;
  for (size_t done = kept; done < n;) {
    size_t got = 0;
    if (Err e = receive(out + done, n - done, got)) return e.as<EOFError>() ? errUnexpectedEOF() : e;
    done += got;
  }
  return {};
}

Err unixReceiver::skip(uint64_t n) {
  size_t kept = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
  begin_ += kept;
  n -= kept;
  uint8_t scratch[16384];
  while (n > 0) {
    size_t got = 0;
    size_t chunk = n < sizeof(scratch) ? static_cast<size_t>(n) : sizeof(scratch);
    if (Err e = receive(scratch, chunk, got)) return e.as<EOFError>() ? errUnexpectedEOF() : e;
    n -= got;
  }
  return {};
}

std::vector<unixReceiver::Batch> unixReceiver::takeBatches(uint64_t end) {
  std::vector<Batch> out;
  while (!batches_.empty() && batches_.front().end <= end) {
    out.push_back(std::move(batches_.front()));
    batches_.pop_front();
  }
  return out;
}

}  // namespace dbus1
