// Transports: a connected byte stream that carries whole messages.
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/message.h"

namespace dbus1 {

// The contract of every transport; a connection holds exactly one.
class transport : public Source {
 public:
  ~transport() override = default;
  // Closes the stream. A read pending in another thread returns with an error.
  virtual Err Close() = 0;
  // Descriptor passing was agreed during authentication.
  virtual void EnableUnixFDs() = 0;
  // Raw stream read (authentication only): at least one byte, or an error.
  Err Read(uint8_t* buf, size_t n, size_t& got) override = 0;
  // Reads and decodes the next whole message.
  [[nodiscard]] virtual std::pair<Message, Err> ReadMessage() = 0;
  // When the last message read began to wait for this process, at the latest (none:
  // unknown), so that a reader can tell how long it has kept it waiting.
  virtual std::chrono::steady_clock::time_point ReadSince() const { return {}; }
  // Whether the stream takes a small message now without waiting (false: cannot tell).
  virtual bool Writable() { return false; }
  // Encodes and writes one whole message. Descriptors in the body are moved out of it
  // (the body is changed in place).
  virtual Err SendMessage(Message& msg) = 0;
  // The credentials byte that opens every connection.
  virtual Err SendNullByte() = 0;
  // Whether this kind of transport can pass descriptors at all.
  virtual bool SupportsUnixFDs() = 0;
  // Raw stream write (authentication only); `written` tells how much went out.
  virtual Err Write(const uint8_t* buf, size_t n, size_t& written) = 0;
};

using transportPtr = std::unique_ptr<transport>;
using transportResult = std::pair<transportPtr, Err>;
using transportCtor = std::function<transportResult(std::string_view keys)>;

// The known transports by name: "unix", "tcp", "nonce-tcp".
const std::map<std::string, transportCtor, std::less<>>& transports();

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS, or the standard socket.
std::string getSystemBusPlatformAddress();
// Opens the first alternative of the address that works; else the last error.
transportResult getTransport(std::string_view address);
// The value of `key` in a "k=v,k=v" list; empty when absent. Values are not unescaped.
std::string getKey(std::string_view keys, std::string_view key);

transportResult newUnixTransport(std::string_view keys);
transportResult newTcpTransport(std::string_view keys);
transportResult newNonceTcpTransport(std::string_view keys);

// Address family for the tcp transports: AF_UNSPEC, AF_INET or AF_INET6.
[[nodiscard]] std::pair<int, Err> tcpFamily(std::string_view keys);

// A transport over an already connected Unix-domain stream socket (taken over).
transportPtr newUnixTransportFromFD(int fd);

}  // namespace dbus1
