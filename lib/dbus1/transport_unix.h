// The Unix-domain socket transport, with credential and descriptor passing.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dbus1/fd.h"
#include "dbus1/transport.h"

namespace dbus1 {

// Reads stream data from a Unix socket while collecting the control data that comes
// with it.
class oobReader : public Source {
 public:
  explicit oobReader(int fd) : fd_(fd) {}
  Err Read(uint8_t* buf, size_t n, size_t& got) override;

  std::string oob;  // control data since the start of the current message

 private:
  int fd_;
  alignas(cmsghdr) uint8_t buf_[4096];
};

class unixTransport : public transport {
 public:
  explicit unixTransport(UniqueFD fd) : fd_(std::move(fd)) {}

  Err Close() override;
  void EnableUnixFDs() override { hasUnixFDs_ = true; }
  Err Read(uint8_t* buf, size_t n, size_t& got) override;
  std::pair<Message, Err> ReadMessage() override;
  Err SendMessage(Message& msg) override;
  Err SendNullByte() override;
  bool SupportsUnixFDs() override { return true; }
  Err Write(const uint8_t* buf, size_t n, size_t& written) override;

 private:
  // The descriptor stays open until the transport is destroyed: Close only shuts the
  // socket down, so a reader that is still inside a read never reaches a reused number.
  UniqueFD fd_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<oobReader> rdr_;
  // The bytes of the message being read, kept for the next one up to kKeptBuffer bytes.
  static constexpr size_t kKeptBuffer = 64 * 1024;
  std::string readBuf_;
  bool hasUnixFDs_ = false;
};

// Splits control data into (level, type, data) messages; EINVAL when malformed.
struct controlMessage {
  int level;
  int type;
  std::string data;
};
Err parseControlMessages(const std::string& oob, std::vector<controlMessage>& out);
// The descriptors of an SCM_RIGHTS message; EINVAL for any other kind.
Err parseUnixRights(const controlMessage& m, std::vector<int>& fds);

}  // namespace dbus1
