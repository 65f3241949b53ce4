// The receiving side of a Unix-domain stream socket: bytes read ahead into a kept buffer,
// and the descriptors (SCM_RIGHTS) received with them.
//
// A receive takes as much as the socket holds and the buffer has room for, so several small
// messages that arrived together cost one recvmsg. Descriptors queue up in batches, one per
// receive that brought any, each marked with the stream position where that receive
// ended: the kernel ends a receive right after the data that carried descriptors, so the
// batch belongs to a message whose bytes reach at least that far. A receive whose control
// data was cut short (MSG_CTRUNC: the process's descriptor table is full, or more came than
// fit) still delivers its bytes; its batch is marked, so that the message it belongs to can
// be refused on its own while the stream stays in step.
#pragma once

#include <chrono>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "dbus1/base/err.h"

namespace dbus1 {

class unixReceiver {
 public:
  // The descriptors of one receive; `end` is the stream position right after its bytes.
  struct Batch {
    uint64_t end;
    std::vector<int> fds;
    bool truncated = false;  // some descriptors were lost
  };

  explicit unixReceiver(int fd) : fd_(fd) {}
  ~unixReceiver();  // closes the descriptors never taken
  unixReceiver(const unixReceiver&) = delete;
  unixReceiver& operator=(const unixReceiver&) = delete;

  // Makes at least n bytes available (n at most kMaxKept), receiving as often as needed.
  Err fill(size_t n);
  // The bytes received and not consumed yet.
  std::string_view available() const { return std::string_view(buf_).substr(begin_, end_ - begin_); }
  void consume(size_t n) { begin_ += n; }
  // Exactly n bytes into `out`: the available ones first, then receives of no more than
  // what is missing (so nothing past them is read ahead).
  Err readExact(uint8_t* out, size_t n);
  // Moves past n bytes the same way, without keeping them.
  Err skip(uint64_t n);
  // When the bytes now available began to wait for this process, at the latest: the time
  // of the receive that brought them, or, when that receive found them already there, the
  // time of the receive before it (they came while the reader was busy elsewhere).
  std::chrono::steady_clock::time_point waitingSince() const { return waitingSince_; }
  // The stream position of the first byte not consumed.
  uint64_t position() const { return received_ - (end_ - begin_); }
  // Takes the batches that came with bytes before `end` (every batch whose receive ended
  // at or before it).
  std::vector<Batch> takeBatches(uint64_t end);

  static constexpr size_t kMaxKept = 64 * 1024;

 private:
  // One receive of at most n bytes into `into`; its descriptors join the queue.
  Err receive(uint8_t* into, size_t n, size_t& got);

  int fd_;
  std::string buf_;  // grows to the largest message read through it, at most kMaxKept
  size_t begin_ = 0, end_ = 0;
  uint64_t received_ = 0;  // bytes received so far
  std::deque<Batch> batches_;
  std::chrono::steady_clock::time_point lastReceive_{}, waitingSince_{};
  alignas(cmsghdr) uint8_t control_[4096];
};

}  // namespace dbus1
