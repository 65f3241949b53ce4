// The far end of a connection, played by the test: it authenticates the client like a
// bus would (EXTERNAL, descriptor passing agreed) and then reads and writes messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbus1/conn/conn.h"
#include "dbus1/transport/transport.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/signature.h"
#include "err_checks.h"
#include "socket_io.h"

namespace testbus {

using namespace dbus1;

// Runs the server half of authentication on `fd`: every line answered, up to BEGIN.
inline bool serveAuth(int fd) {
  uint8_t b;
  size_t got;
  if (socketRead(fd, &b, 1, got) || b != 0) return false;
  std::string line;
  for (;;) {
    if (socketRead(fd, &b, 1, got)) return false;
    line += static_cast<char>(b);
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) continue;
    std::string reply;
    if (line == "AUTH\r\n")
      reply = "REJECTED EXTERNAL\r\n";
    else if (line.rfind("AUTH EXTERNAL ", 0) == 0)
      reply = "OK 0123456789abcdef0123456789abcdef\r\n";
    else if (line == "NEGOTIATE_UNIX_FD\r\n")
      reply = "AGREE_UNIX_FD\r\n";
    else if (line == "BEGIN\r\n")
      return true;
    else
      reply = "ERROR\r\n";
    line.clear();
    size_t w;
    if (socketWrite(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), w)) return false;
  }
}

class FakePeer {
 public:
  explicit FakePeer(std::vector<ConnOption> options = {}) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    timeval tv{5, 0};  // a test that waits for a message that never comes fails instead of hanging
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    serverFd_ = sv[1];
    conn = newConn(newUnixTransportFromFD(sv[0]), std::move(options)).first;
  }
  ~FakePeer() {
    if (conn) (void)conn->Close();  // teardown: a failed close does not concern the test
    if (!server) ::close(serverFd_);
  }

  // Authenticates the connection; its reader runs afterwards.
  bool authenticate() {
    bool served = false;
    std::thread t([&] { served = serveAuth(serverFd_); });
    Err e = conn->Auth();
    t.join();
    server = newUnixTransportFromFD(serverFd_);
    server->EnableUnixFDs();
    return served && !e;
  }
  // Authenticates and answers Hello with `unique`.
  bool greet(const std::string& unique = ":1.42") {
    if (!authenticate()) return false;
    Err e;
    std::thread t([&] { e = conn->Hello(); });
    Message hello = read();
    send(reply(hello.Serial(), Args(unique)));
    t.join();
    return !e;
  }

  Message read() {
    auto [m, err] = server->ReadMessage();
    EXPECT_NO_ERR(err);
    return m;
  }
  void send(Message m) {
    if (m.Serial() == 0) m.SetSerial(++serial_);
    ASSERT_NO_ERR(server->SendMessage(m));
  }
  void sendRaw(const std::string& bytes) {
    size_t w;
    ASSERT_NO_ERR(socketWrite(serverFd_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), w));
  }
  // Bytes with descriptors attached (one rights message), whatever the bytes announce.
  void sendRawWithFds(const std::string& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ASSERT_EQ(::sendmsg(serverFd_, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void hangUp() { (void)server->Close(); }  // the peer is gone, however the close went

  static void body(Message& m, Value::List values) {
    if (!values.empty()) setHeaderSignature(m, MUST(SignatureOfValues(values)));
    m.Body = std::move(values);
  }
  static Message reply(uint32_t to, Value::List values = {}) {
    Message m;
    m.Type = TypeMethodReply;
    setHeaderUint32(m, FieldReplySerial, to);
    body(m, std::move(values));
    return m;
  }
  static Message error(uint32_t to, const std::string& name, Value::List values = {}) {
    Message m;
    m.Type = TypeError;
    setHeaderUint32(m, FieldReplySerial, to);
    setHeaderText(m, FieldErrorName, name);
    body(m, std::move(values));
    return m;
  }
  static Message call(const std::string& dest, const std::string& iface, const std::string& member,
                      Value::List values = {}) {
    Message m;
    m.Type = TypeMethodCall;
    setHeaderPath(m, ObjectPath("/obj"));
    if (!dest.empty()) setHeaderText(m, FieldDestination, dest);
    setHeaderText(m, FieldInterface, iface);
    setHeaderText(m, FieldMember, member);
    body(m, std::move(values));
    return m;
  }
  static Message signal(const std::string& sender, const std::string& iface, const std::string& member,
                        Value::List values = {}) {
    Message m;
    m.Type = TypeSignal;
    setHeaderPath(m, ObjectPath("/sig"));
    if (!sender.empty()) setHeaderText(m, FieldSender, sender);
    setHeaderText(m, FieldInterface, iface);
    setHeaderText(m, FieldMember, member);
    body(m, std::move(values));
    return m;
  }

  ConnPtr conn;
  transportPtr server;

 private:
  int serverFd_;
  uint32_t serial_ = 1000;
};

}  // namespace testbus
