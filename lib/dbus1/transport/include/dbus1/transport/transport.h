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

#include "dbus1/base/deadline.h"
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
  // Bounds the raw reads and writes (and the credentials byte) by `d`: one that cannot
  // finish by then fails with a TimeoutError. kNoDeadline (the start) waits as long as it
  // takes. Messages (ReadMessage, SendMessage) are never bounded by it.
  virtual void SetIODeadline(Deadline d) { (void)d; }
};

using transportPtr = std::unique_ptr<transport>;
using transportResult = std::pair<transportPtr, Err>;
// Opens a transport from the keys of one address alternative ("path=/x,guid=..."),
// connecting by `deadline` (a connect still waiting then fails with a TimeoutError).
using transportCtor = std::function<transportResult(std::string_view keys, Deadline deadline)>;

// The known transports by name: "unix", "tcp", "nonce-tcp".
const std::map<std::string, transportCtor, std::less<>>& transports();

// The standard socket of the system bus.
inline constexpr char kSystemBusDefaultAddress[] = "unix:path=/var/run/dbus/system_bus_socket";
// The system bus address: DBUS_SYSTEM_BUS_ADDRESS, or the standard socket. A privileged
// process (privilege.h) never reads the variable: it always gets the standard socket.
std::string getSystemBusPlatformAddress();
// The session bus address: DBUS_SESSION_BUS_ADDRESS. An error when it is not set, and
// always in a privileged process (which has no session bus it could trust).
[[nodiscard]] std::pair<std::string, Err> getSessionBusAddress();
// Opens the first alternative of the address that works; else the last error. Each
// alternative is tried only while the deadline has not passed.
transportResult getTransport(std::string_view address, Deadline deadline = kNoDeadline);
// The value of `key` in a "k=v,k=v" list; empty when absent. Values are not unescaped.
std::string getKey(std::string_view keys, std::string_view key);

transportResult newUnixTransport(std::string_view keys, Deadline deadline = kNoDeadline);
transportResult newTcpTransport(std::string_view keys, Deadline deadline = kNoDeadline);
transportResult newNonceTcpTransport(std::string_view keys, Deadline deadline = kNoDeadline);

// Address family for the tcp transports: AF_UNSPEC, AF_INET or AF_INET6.
[[nodiscard]] std::pair<int, Err> tcpFamily(std::string_view keys);

// A transport over an already connected Unix-domain stream socket (taken over).
transportPtr newUnixTransportFromFD(int fd);

}  // namespace dbus1
