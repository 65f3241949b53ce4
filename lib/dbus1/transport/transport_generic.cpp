// The tcp and nonce-tcp transports: a plain byte stream without descriptor passing.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "dbus1/transport/transport.h"
#include "dbus1/wire/fd.h"
#include "socket_io.h"
#include "syserr.h"

namespace dbus1 {

namespace {

// A transport over one connected stream socket, which it owns. The raw Read, Write and
// SendNullByte keep to ioDeadline_, while SendMessage writes through a SocketSink, which has no
// deadline and may block until the peer takes the bytes.
class genericTransport : public transport {
 public:
  explicit genericTransport(UniqueFD fd) : fd_(std::move(fd)) {}

  Err Close() override {
    // The exchange lets exactly one caller shut the socket down, even when several threads close
    // at once; the others get EBADF.
    if (closed_.exchange(true)) return sysErr("close", EBADF);
    return socketShutdown(fd_.get());
  }
  void EnableUnixFDs() override {}
  Err Read(uint8_t* buf, size_t n, size_t& got) override { return socketRead(fd_.get(), buf, n, got, ioDeadline_); }
  std::pair<Message, Err> ReadMessage() override { return DecodeMessage(*this); }
  bool Writable() override { return socketWritable(fd_.get()); }
  Err SendMessage(Message& msg) override {
    // Checked before anything is encoded, so a refused message leaves no partial bytes on the
    // stream. The list type is matched by pointer, which relies on Type::listOf giving the same
    // object for the same element type.
    const Type* fdList = Type::listOf(types::unixFD());
    for (const Value& v : msg.Body)
      if (v.type() == types::unixFD() || v.type() == fdList) return Err::plain("dbus: unix fd passing not enabled");
    SocketSink sink(fd_.get());
    return msg.EncodeTo(sink, nativeEndian);
  }
  // Sends the bare byte, without the credentials that unixTransport attaches to it.
  Err SendNullByte() override {
    uint8_t zero = 0;
    size_t written = 0;
    return socketWrite(fd_.get(), &zero, 1, written, ioDeadline_);
  }
  bool SupportsUnixFDs() override { return false; }
  Err Write(const uint8_t* buf, size_t n, size_t& written) override {
    return socketWrite(fd_.get(), buf, n, written, ioDeadline_);
  }
  // The field is not atomic, so set it only while no other thread is inside a raw read or write.
  void SetIODeadline(Deadline d) override { ioDeadline_ = d; }

 private:
  UniqueFD fd_;  // released when the transport goes, see unixTransport
  std::atomic<bool> closed_{false};
  Deadline ioDeadline_ = kNoDeadline;  // of the raw reads and writes
};

// getaddrinfo returns codes of its own rather than errno values, so SysError's strerror would give
// the wrong text.
class GaiError : public ErrorInfo {
 public:
  GaiError(std::string host, int code) : host_(std::move(host)), code_(code) {}
  std::string message() const override { return "lookup " + host_ + ": " + gai_strerror(code_); }

 private:
  std::string host_;
  int code_;
};

// Connects to the first resolved address that accepts; else the last error.
std::pair<UniqueFD, Err> dialTcp(const std::string& host, const std::string& port, int family, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return {UniqueFD(), Err::make<GaiError>(host, rc)};
  // Survives only if the loop has no address to try; each failed attempt replaces it.
  Err last = sysErr("connect", ECONNREFUSED);
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Owned per round, so a failed attempt closes its socket before the next address is tried.
    UniqueFD fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = sysErr("socket", errno);
      continue;
    }
    Err e = socketConnect(fd.get(), a->ai_addr, a->ai_addrlen, deadline);
    if (!e) {
      ::freeaddrinfo(res);
      return {std::move(fd), Err()};
    }
    last = e;
    // All addresses share one deadline, so after a timeout the remaining ones would have no time
    // left. Other errors, such as a refused connection, move on to the next address.
    if (e.as<TimeoutError>()) break;
  }
  ::freeaddrinfo(res);
  return {UniqueFD(), last};
}

}  // namespace

// With no family given, AF_UNSPEC lets the lookup return both IPv4 and IPv6 addresses. An invalid
// name yields AF_UNSPEC too, so callers must check the error before using the number.
std::pair<int, Err> tcpFamily(std::string_view keys) {
  std::string f = getKey(keys, "family");
  if (f.empty()) return {AF_UNSPEC, {}};
  if (f == "ipv4") return {AF_INET, {}};
  if (f == "ipv6") return {AF_INET6, {}};
  return {AF_UNSPEC, Err::plain("dbus: invalid tcp family (must be ipv4 or ipv6)")};
}

transportResult newTcpTransport(std::string_view keys, Deadline deadline) {
  std::string host = getKey(keys, "host"), port = getKey(keys, "port");
  if (host.empty() || port.empty()) return {nullptr, Err::plain("dbus: unsupported address (must set host and port)")};
  auto [family, ferr] = tcpFamily(keys);
  if (ferr) return {nullptr, ferr};
  auto [fd, err] = dialTcp(host, port, family, deadline);
  if (err) return {nullptr, err};
  return {std::make_unique<genericTransport>(std::move(fd)), Err()};
}

// Connects first, then reads the nonce file and sends its contents as the first bytes on the
// stream, before a transport exists that could send anything else.
transportResult newNonceTcpTransport(std::string_view keys, Deadline deadline) {
  std::string host = getKey(keys, "host"), port = getKey(keys, "port"), noncefile = getKey(keys, "noncefile");
  if (host.empty() || port.empty() || noncefile.empty())
    return {nullptr, Err::plain("dbus: unsupported address (must set host, port and noncefile)")};
  auto [family, ferr] = tcpFamily(keys);
  if (ferr) return {nullptr, ferr};
  auto [fd, err] = dialTcp(host, port, family, deadline);
  if (err) return {nullptr, err};

  // From here on an early return also closes the connected socket, since fd still owns it.
  UniqueFD file(::open(noncefile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {nullptr, sysErr("open " + noncefile, errno)};
  std::string nonce;
  char buf[4096];
  // Reads until the end of the file, as one read may return less than the whole; a 5000-byte file
  // takes at least two reads to fill nonce.
  for (;;) {
    ssize_t r = ::read(file.get(), buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {nullptr, sysErr("read " + noncefile, errno)};
    if (r == 0) break;
    nonce.append(buf, static_cast<size_t>(r));
  }
  size_t written = 0;
  // Uses what is left of the deadline that the connect started with, not a fresh allowance.
  if (Err e = socketWrite(fd.get(), reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size(), written, deadline))
    return {nullptr, e};
  return {std::make_unique<genericTransport>(std::move(fd)), Err()};
}

}  // namespace dbus1
