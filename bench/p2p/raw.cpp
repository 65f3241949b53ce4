// The floor: the bytes of the echo call and of its reply (as this library encodes them)
// over a socketpair, with write and a read of exactly the other side's message length. No
// parsing, no dispatch: what two processes pay to pass a message back and forth.
#include <unistd.h>

#include <cstring>

#include "dbus1/wire/headers.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/signature.h"
#include "p2p/common.h"

namespace p2p {

namespace {

using namespace dbus1;

std::string encoded(Message& m) {
  auto [sig, err] = SignatureOfValues(m.Body);
  if (err) die("raw: " + err.message());
  setHeaderSignature(m, sig);
  std::string out;
  StringSink sink(out);
  if (Err e = m.EncodeTo(sink, ByteOrder::Little)) die("raw: " + e.message());
  return out;
}

const std::string& callBytes() {
  static const std::string bytes = [] {
    Message m;
    m.Type = TypeMethodCall;
    m.SetSerial(1);
    setHeaderPath(m, ObjectPath(kPath));
    setHeaderText(m, FieldInterface, kIface);
    setHeaderText(m, FieldMember, kEcho);
    m.Body = {toValue(payload())};
    return encoded(m);
  }();
  return bytes;
}

const std::string& replyBytes() {
  static const std::string bytes = [] {
    Message m;
    m.Type = TypeMethodReply;
    m.SetSerial(2);
    setHeaderUint32(m, FieldReplySerial, 1);
    m.Body = {toValue(payload())};
    return encoded(m);
  }();
  return bytes;
}

bool readAll(int fd, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int serve(int fd) {
  std::string in(callBytes().size(), '\0');
  while (readAll(fd, in.data(), in.size())) {
    if (!writeAll(fd, replyBytes())) return 1;
  }
  return 0;
}

Server server;

bool pingPong() {
  static std::string in(replyBytes().size(), '\0');
  if (!writeAll(server.clientFd, callBytes()) || !readAll(server.clientFd, in.data(), in.size())) die("raw: lost");
  return in == replyBytes();
}

}  // namespace

Peer raw() {
  return {[] {
            (void)callBytes();  // encoded before the fork, so both sides agree
            (void)replyBytes();
            server = spawn(serve);
          },
          {"raw", [](size_t n) { for (size_t i = 0; i < n; ++i) pingPong(); }, [] { return pingPong(); }},
          [] { stop(server); }, [] { return server.pid; }};
}

}  // namespace p2p
