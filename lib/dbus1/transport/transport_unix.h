// The Unix-domain socket transport, with credential and descriptor passing.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dbus1/transport/transport.h"
#include "dbus1/wire/fd.h"
#include "socket_io.h"
#include "unix_receiver.h"

namespace dbus1 {

class unixTransport : public transport {
 public:
  explicit unixTransport(UniqueFD fd) : fd_(std::move(fd)) {}

  Err Close() override;
  void EnableUnixFDs() override { hasUnixFDs_ = true; }
  Err Read(uint8_t* buf, size_t n, size_t& got) override;
  [[nodiscard]] std::pair<Message, Err> ReadMessage() override;
  std::chrono::steady_clock::time_point ReadSince() const override { return readSince_; }
  bool Writable() override { return socketWritable(fd_.get()); }
  Err SendMessage(Message& msg) override;
  Err SendNullByte() override;
  bool SupportsUnixFDs() override { return true; }
  Err Write(const uint8_t* buf, size_t n, size_t& written) override;
  void SetIODeadline(Deadline d) override { ioDeadline_ = d; }

 private:
  // The descriptor stays open until the transport is destroyed: Close only shuts the
  // socket down, so a reader that is still inside a read never reaches a reused number.
  UniqueFD fd_;
  std::atomic<bool> closed_{false};
  // Made on the first message read (authentication reads the socket directly before).
  std::unique_ptr<unixReceiver> rx_;
  bool hasUnixFDs_ = false;
  std::chrono::steady_clock::time_point readSince_{};  // of the last message read
  Deadline ioDeadline_ = kNoDeadline;                  // of the raw reads and writes
};

}  // namespace dbus1
