/*
 * Exercises the path from a bus address string to a connected transport, and from there to
 * messages on the wire, over real unix and TCP loopback sockets. A listener or a socket pair plays
 * the other side as a raw socket, so a test can write hand-made bytes, or check exactly what the
 * transport sent. Messages come from one builder with fixed headers and are compared by their
 * printed form or their encoded bytes. Descriptor tests identify a descriptor by the word waiting
 * in its pipe, since its number changes on the way, and count the process's open descriptors to
 * find leaks. Where a message cannot fit in the socket's buffer, a second thread writes while the
 * test reads.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbus1/conn/object.h"
#include "dbus1/transport/transport.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/signature.h"
#include "err_checks.h"
#include "proc_counts.h"
#include "socket_io.h"
#include "syserr.h"
#include "transport_unix.h"

namespace dbus1 {
namespace {

using testbus::openFDs;

// The directory lasts as long as the object. Tests declare it before the listeners and transports
// that use its paths, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal. The result points into the array and is copied into path before the array goes
    // away.
    char tmpl[] = "/tmp/zv-transport-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A listening socket of any family, accepting one connection at a time.
class Listener {
 public:
  // A constructor has no return value to report failure with, so the outcome is left in ok, and
  // tests check it before connecting.
  Listener(int family, const sockaddr* sa, socklen_t len) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The chain stops at the first step that fails. With a backlog, the kernel completes a connect
    // before anyone accepts it, which lets a test call getTransport and then accept() on the same
    // thread.
    ok = fd_ && ::bind(fd_.get(), sa, len) == 0 && ::listen(fd_.get(), 4) == 0;
  }
  // The five-second limit is set on the accepted socket: a byte that never comes ends a read with
  // an error instead of hanging the test. It does not limit the wait for the connection itself.
  UniqueFD accept() {
    timeval tv{5, 0};
    UniqueFD c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return c;
  }
  // The TCP listeners bind port 0, so the port the kernel chose has to be asked for.
  // sockaddr_storage has room for either family. Whatever is not AF_INET is read as IPv6, so this
  // makes sense for TCP listeners only.
  int port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  bool ok = false;

 private:
  UniqueFD fd_;
};

// Binds a path or an abstract name. The name must fit in sun_path together with one extra byte: a
// leading zero for an abstract name, a trailing one for a path.
std::unique_ptr<Listener> listenUnix(const std::string& name, bool abstract) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  std::memcpy(sa.sun_path + off, name.data(), name.size());
  // With "abc" and sun_path at offset 2, a path gives 2+0+3+1 = 6, counting its terminator, and an
  // abstract name gives 2+1+3+0 = 6, counting its leading zero. An abstract name has no
  // terminator: a further byte would be part of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + name.size() + (abstract ? 0 : 1));
  return std::make_unique<Listener>(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), len);
}

// sin_port stays zero, so the kernel picks a free port and tests running at the same time do not
// collide; port() tells which.
std::unique_ptr<Listener> listenTcp4() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return std::make_unique<Listener>(AF_INET, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

// As listenTcp4, with a kernel-chosen port. On a machine without IPv6 loopback ok stays false,
// which the caller uses to skip.
std::unique_ptr<Listener> listenTcp6() {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  return std::make_unique<Listener>(AF_INET6, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

// Collects up to n bytes, since one read may return fewer. End of stream, an error or a timeout
// ends the loop, and the short result then fails the caller's comparison.
std::string readAll(int fd, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    ssize_t r = ::read(fd, out.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  out.resize(have);
  return out;
}

// Serial and headers are fixed, so two messages with equal bodies print and encode alike. An empty
// body gets no signature header.
Message signalMessage(Value::List body) {
  Message m;
  m.Type = TypeSignal;
  m.SetSerial(7);
  setHeaderPath(m, ObjectPath("/a"));
  setHeaderText(m, FieldInterface, "a.b");
  setHeaderText(m, FieldMember, "C");
  // The signature is worked out from the body, so this must come before the body is moved into the
  // message.
  if (!body.empty()) setHeaderSignature(m, MUST(SignatureOfValues(body)));
  m.Body = std::move(body);
  return m;
}

// The default is the machine's own byte order. Tests that overwrite length fields with memcpy from
// a uint32_t rely on that: the patched bytes then agree with the order the message declares.
std::string encode(const Message& m, ByteOrder order = nativeEndian) {
  std::string out;
  StringSink sink(out);
  EXPECT_NO_ERR(m.EncodeTo(sink, order));
  return out;
}

// A failed assertion leaves only this helper, not the test that called it; the test is still
// marked as failed.
void writeAll(int fd, const std::string& data) {
  size_t w;
  ASSERT_NO_ERR(socketWrite(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size(), w));
}

// ---- addresses ---------------------------------------------------------------------------

TEST(Address, SystemBusAddressFromEnvironment) {
  // The pointer from getenv may no longer be valid once the environment changes, so the text is
  // copied first. Afterwards saved serves only to tell whether the variable was set.
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(getSystemBusPlatformAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "", 1);
  // A variable set to nothing counts as unset and gives the default.
  EXPECT_EQ(getSystemBusPlatformAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/x", 1);
  EXPECT_EQ(getSystemBusPlatformAddress(), "unix:path=/run/x");
  // Unset and empty are restored as different states, so later tests see the environment they
  // would have seen without this one.
  if (saved)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", keep.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A missing key and a key with an empty value both give "", so a caller cannot tell them apart.
TEST(Address, KeysAreTakenAsWritten) {
  struct Case {
    const char* keys;
    const char* key;
    const char* value;
  } cases[] = {
      {"path=/a=b", "path", "/a=b"},       // split at the first "=" only
      {"path=/a%20b", "path", "/a%20b"},   // no unescaping
      {"guid=1,path=/x", "path", "/x"},
      {"noequals,path=/x", "path", "/x"},  // items without "=" are skipped
      {"PATH=/x", "path", ""},             // case-sensitive
      {"path=", "path", ""},
      {"path=/1,path=/2", "path", "/1"},  // the first match
      {"", "path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getKey(c.keys, c.key), c.value) << c.keys;
}

// Where an address has several faults, the expected text fixes which check comes first.
// "tcp:port=5,family=IPv4" lacks a host and has a bad family, and the missing host is reported.
TEST(Address, ErrorsOfEachTransport) {
  struct Case {
    const char* address;
    const char* err;
  } cases[] = {
      {"", "dbus: invalid bus address (no transport)"},
      {"nocolon", "dbus: invalid bus address (no transport)"},
      {"bogus:x=1", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"UNIX:path=/x", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"unix:guid=1", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:abstract=x,path=/y", "dbus: invalid address (both path and abstract set)"},
      {"tcp:port=5", "dbus: unsupported address (must set host and port)"},
      {"tcp:host=h,family=ipv4", "dbus: unsupported address (must set host and port)"},
      {"tcp:host=h,port=5,family=IPv4", "dbus: invalid tcp family (must be ipv4 or ipv6)"},
      {"tcp:port=5,family=IPv4", "dbus: unsupported address (must set host and port)"},  // family checked last
      {"nonce-tcp:host=h,port=5", "dbus: unsupported address (must set host, port and noncefile)"},
      {"nonce-tcp:host=h,port=5,noncefile=/n,family=x", "dbus: invalid tcp family (must be ipv4 or ipv6)"},
      // the last alternative's error is the one reported
      {"unix:path=/nonexistent/zv;bogus:", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"bogus:;unix:guid=1", "dbus: invalid address (neither path nor abstract set)"},
  };
  for (const auto& c : cases) {
    auto [t, err] = getTransport(c.address);
    EXPECT_FALSE(t) << c.address;
    EXPECT_EQ(err.message(), c.err) << c.address;
  }
  // A failed system call keeps its errno in the error, so callers can test for ENOENT without
  // parsing text.
  auto [t, err] = getTransport("unix:path=/nonexistent/zv");
  ASSERT_TRUE(err.as<SysError>());
  EXPECT_EQ(err.as<SysError>()->errnum(), ENOENT);
}

// Nothing exists at "/a", so that connect fails and the next alternative is tried. The accept on
// "/b" shows where the connection went.
TEST(Address, FirstWorkingAlternativeWins) {
  TempDir dir;
  auto l = listenUnix(dir.path + "/b", false);
  ASSERT_TRUE(l->ok);
  auto [t, err] = getTransport("unix:path=" + dir.path + "/a;unix:path=" + dir.path + "/b");
  ASSERT_NO_ERR(err);
  EXPECT_TRUE(t->SupportsUnixFDs());
  UniqueFD peer = l->accept();
  EXPECT_TRUE(peer);
}

// ---- unix transport ----------------------------------------------------------------------

// The credentials byte: one zero byte carrying this process's pid, uid and gid.
void expectCredentialsByte(int fd) {
  // The option is looked at when receiving, so setting it here is early enough although the byte
  // has already been sent.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
  // Starts as something other than zero, so that the check below proves a zero was received and
  // not just left there.
  uint8_t b = 0xff;
  iovec iov{&b, 1};
  // CMSG_SPACE counts the header and padding as well as the ucred, and the buffer must be aligned
  // for the cmsghdr read from its start.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ASSERT_EQ(::recvmsg(fd, &msg, 0), 1);
  EXPECT_EQ(b, 0);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cmsg_type, SCM_CREDENTIALS);
  ucred cred;
  std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
  EXPECT_EQ(cred.pid, ::getpid());
  EXPECT_EQ(cred.uid, ::getuid());
  EXPECT_EQ(cred.gid, ::getgid());
}

TEST(UnixTransport, PathAndAbstractSendCredentials) {
  TempDir dir;
  // An abstract name is matched on its exact length: a padded address would miss it.
  std::string abstractName = "zv-test-" + std::to_string(::getpid());
  struct Case {
    std::string address;
    std::unique_ptr<Listener> listener;
  } cases[2];
  cases[0] = {"unix:path=" + dir.path + "/s", listenUnix(dir.path + "/s", false)};
  // The process id in the name keeps simultaneous runs apart, as abstract names live outside the
  // temporary directory.
  cases[1] = {"unix:abstract=" + abstractName, listenUnix(abstractName, true)};
  for (auto& c : cases) {
    ASSERT_TRUE(c.listener->ok);
    auto [t, err] = getTransport(c.address);
    ASSERT_NO_ERR(err) << c.address << ": " << err.message();
    UniqueFD peer = c.listener->accept();
    // The byte waits in the socket's buffer until it is read, so one thread can play both sides.
    ASSERT_NO_ERR(t->SendNullByte());
    expectCredentialsByte(peer.get());
  }
}

// The socket's file name really contains "%20". Were the address unescaped, the connect would look
// for "a b" and fail.
TEST(UnixTransport, PercentSignsStayInThePath) {
  TempDir dir;
  auto l = listenUnix(dir.path + "/a%20b", false);
  ASSERT_TRUE(l->ok);
  auto [t, err] = getTransport("unix:path=" + dir.path + "/a%20b");
  EXPECT_NO_ERR(err);
}

// A transport on one end of a socket pair and a bare socket on the other. Setup uses EXPECT
// because gtest's ASSERT macros return from the function, which a constructor does not allow.
struct UnixPair {
  UnixPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = newUnixTransportFromFD(sv[0]);
    peer = UniqueFD(sv[1]);
    // Limits a blocking receive on the transport's end to five seconds, so a message that never
    // completes fails the test rather than hanging it.
    timeval tv{5, 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  transportPtr a;
  UniqueFD peer;
};

TEST(UnixTransport, ReadsWholeMessagesInEitherByteOrder) {
  UnixPair p;
  Message m = signalMessage(Args(int32_t(5), std::string("hi")));
  // Both copies travel in one stream, so the reader has to take the byte order from each message
  // and not from the connection.
  std::string data = encode(m, ByteOrder::Big) + encode(m, ByteOrder::Little);
  // Delivered in dribbles: reads of known size still assemble each message.
  std::thread w([&] {
    for (char ch : data) {
      writeAll(p.peer.get(), std::string(1, ch));
      // A big-endian message starts with 'B'. Pausing after it leaves the reader with a single
      // byte of the fixed header.
      if (ch == 'B') std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < 2; ++i) {
    auto [got, err] = p.a->ReadMessage();
    ASSERT_NO_ERR(err);
    EXPECT_EQ(got.String(), m.String());
  }
  // The writer uses the peer socket, so it must finish before the socket is closed. Closing
  // between messages is a clean end, reported as "EOF"; a message cut short gives "unexpected EOF"
  // instead.
  w.join();
  p.peer.reset();
  auto [none, err] = p.a->ReadMessage();
  EXPECT_EQ(err.message(), "EOF");
}

TEST(UnixTransport, BadByteOrderBreaksTheStreamOversizeIsSkipped) {
  UnixPair p;
  Message m = signalMessage(Args(std::string("after")));
  std::string good = encode(m);

  // "x" as the byte order: where the next message starts cannot be known, so the stream
  // cannot be followed (the connection closes it).
  {
    // A pair of its own, because this stream is of no use after the error, while p is still needed
    // below.
    UnixPair q;
    // One bad byte and 15 zeros make up the 16 bytes of a fixed header. A valid message follows,
    // and the error is still a FramingError.
    writeAll(q.peer.get(), std::string("x") + std::string(15, '\0') + good);
    auto [m1, e1] = q.a->ReadMessage();
    ASSERT_TRUE(e1.as<FramingError>());
    EXPECT_EQ(e1.message(), "dbus: invalid message: invalid byte order");
  }

  // Fixed header announcing a body of 2^27 bytes (with the 16 bytes, over the limit).
  std::string fixed = good.substr(0, 16);
  // 2^27 is 134217728, and the fixed header brings the total to 134217744. The body length sits at
  // offset 4 and the header array length at offset 12; a zero array leaves no padding before the
  // body.
  uint32_t body = 1u << 27, fields = 0;
  std::memcpy(fixed.data() + 4, &body, 4);
  std::memcpy(fixed.data() + 12, &fields, 4);
  // The body is far larger than the socket's buffer, so writing it on this thread would block with
  // nobody reading.
  std::thread w([&] {
    writeAll(p.peer.get(), fixed);
    std::string zeros(1 << 16, '\0');
    // 2^27 / 2^16 = 2048 rounds send exactly the announced length, so the good message starts
    // right where the skipped one ends.
    for (uint32_t sent = 0; sent < body; sent += zeros.size()) writeAll(p.peer.get(), zeros);
    writeAll(p.peer.get(), good);
  });
  auto [m2, e2] = p.a->ReadMessage();
  // Not a FramingError: the lengths are readable, so the end of the message is known and the
  // stream can go on.
  ASSERT_TRUE(e2.as<InvalidMessageError>()) << e2.message();
  EXPECT_EQ(e2.message(), "dbus: invalid message: message is too long");
  // The refused message was skipped whole, so the next one reads normally.
  auto [m3, e3] = p.a->ReadMessage();
  w.join();
  ASSERT_NO_ERR(e3);
  EXPECT_EQ(m3.String(), m.String());
}

TEST(UnixTransport, AnnouncedSizeOverLimitIsRefusedBeforeReadingFurther) {
  // A header array length of 2^32-16 and a body of 32: no wraparound to a small sum.
  UnixPair p;
  std::string fixed = encode(signalMessage({})).substr(0, 16);
  // Summed in 32 bits, 16 + (2^32 - 16) + 32 would come out as 32 and pass as a tiny message.
  uint32_t body = 32, fields = 0xFFFFFFF0u;
  std::memcpy(fixed.data() + 4, &body, 4);
  std::memcpy(fixed.data() + 12, &fields, 4);
  writeAll(p.peer.get(), fixed);
  p.peer.reset();  // nothing follows: the refusal comes from the 16 bytes alone
  auto [m, err] = p.a->ReadMessage();
  EXPECT_EQ(err.message(), "unexpected EOF");  // it tried to skip the announced bytes, not hold them
}

TEST(UnixTransport, DescriptorsTravelBothWays) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  transportPtr a = newUnixTransportFromFD(sv[0]), b = newUnixTransportFromFD(sv[1]);
  // Both ends need this: without it the sender refuses a message with descriptors, and the
  // receiver refuses one that announces them.
  a->EnableUnixFDs();
  b->EnableUnixFDs();
  int p1[2], p2[2];
  ASSERT_EQ(::pipe2(p1, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(p2, O_CLOEXEC), 0);
  // The words wait in the pipes and later show which descriptor arrived in which place.
  ASSERT_EQ(::write(p1[1], "one", 3), 3);
  ASSERT_EQ(::write(p2[1], "two", 3), 3);

  // Three descriptors in body order: p1, then p2 and p1 again inside the list. Nested ones are
  // found too, and the repeat is not merged.
  Message m = signalMessage(Args(std::string("x"), UnixFD{p1[0]}, std::vector<UnixFD>{UnixFD{p2[0]}, UnixFD{p1[0]}}));
  ASSERT_NO_ERR(a->SendMessage(m));
  // The body now holds indexes and the header the count.
  EXPECT_EQ(m.Body[1].type(), types::unixFDIndex());
  EXPECT_EQ(headerUint32(m, FieldUnixFDs), 3u);

  auto [got, err] = b->ReadMessage();
  ASSERT_NO_ERR(err);
  ASSERT_EQ(got.Body.size(), 3u);
  ASSERT_EQ(got.Body[1].type(), types::unixFD());
  ASSERT_EQ(got.Body[2].type(), Type::listOf(types::unixFD()));
  int r1 = static_cast<int>(got.Body[1].int64());
  int r2 = static_cast<int>(got.Body[2].list()[0].int64());
  // The receiver gets new numbers for the same open pipes. As p1[0] is still open here, its number
  // cannot have been reused.
  EXPECT_NE(r1, p1[0]);
  ::close(p1[1]);
  ::close(p2[1]);
  EXPECT_EQ(readAll(r1, 3), "one");
  EXPECT_EQ(readAll(r2, 3), "two");
  // The received message owns the three it was sent (p1's read end twice, as two).
  ASSERT_TRUE(got.FDs);
  EXPECT_EQ(got.FDs->size(), 3u);
  EXPECT_TRUE(got.FDs->holds(r1));
  ::close(p1[0]);
  ::close(p2[0]);
}

// Byte lists large enough to go out as pieces of their own, in messages far larger than
// the socket's buffer and with more pieces than one sendmsg takes (IOV_MAX), with and
// without descriptors: the receiver gets the same bytes.
TEST(UnixTransport, LargeByteListsGoOutAsPieces) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  transportPtr a = newUnixTransportFromFD(sv[0]), b = newUnixTransportFromFD(sv[1]);
  a->EnableUnixFDs();
  b->EnableUnixFDs();
  // Each byte is 13 more than the one before, modulo 256: seed 1 gives 1, 14, 27. A lost, repeated
  // or shifted piece therefore shows up in the comparison.
  auto bytes = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
    return out;
  };
  const std::vector<uint8_t> big = bytes(600 * 1024, 1), mid = bytes(3000, 2), tiny = bytes(10, 3);
  // Read ends of pipes holding "fd", closed at the end.
  std::vector<int> readEnds;
  // The write end is closed at once, leaving the two bytes in the pipe. The read end is remembered
  // because it is this test that closes it, separately from the receiver's copy.
  auto pipeFd = [&] {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(::write(p[1], "fd", 2), 2);
    ::close(p[1]);
    readEnds.push_back(p[0]);
    return UnixFD{p[0]};
  };

  struct Case {
    const char* name;
    Value::List body;
  };
  std::vector<Case> cases;
  cases.push_back({"byte lists only", Args(big, std::string("text"), mid, tiny)});
  cases.push_back({"with a descriptor", Args(mid, pipeFd(), big)});
  cases.push_back({"one small message", Args(tiny)});
  std::vector<std::vector<uint8_t>> many;
  // 1100 lists exceed Linux's IOV_MAX of 1024. Starting at kSharedBytesMin, each is one byte
  // longer than the last, so a mix-up of neighbours changes lengths as well as contents.
  for (int i = 0; i < 1100; ++i) many.push_back(bytes(kSharedBytesMin + static_cast<size_t>(i), static_cast<uint8_t>(i)));
  cases.push_back({"more pieces than one send takes", Args(many, pipeFd())});
  for (Case& c : cases) {
    // The message gets a copy of the body: sending replaces descriptors with indexes, and c.body
    // is still needed for the comparison.
    Message m = signalMessage(c.body);
    // Sending blocks once the small buffer is full, so it needs a thread of its own while this one
    // reads.
    std::thread sender([&] { EXPECT_NO_ERR(a->SendMessage(m)) << c.name; });
    auto [got, err] = b->ReadMessage();
    // Joined before the assertions below, since returning from the test with the thread still
    // joinable would end the process.
    sender.join();
    ASSERT_NO_ERR(err) << c.name << ": " << err.message();
    ASSERT_EQ(got.Body.size(), c.body.size()) << c.name;
    for (size_t i = 0; i < got.Body.size(); ++i) {
      // Numbers differ between the two ends, so a descriptor is checked by what its pipe holds
      // instead of by value.
      if (got.Body[i].type() == types::unixFD()) {
        int fd = static_cast<int>(got.Body[i].int64());
        EXPECT_EQ(readAll(fd, 2), "fd");  // the message closes it
      } else {
        EXPECT_EQ(got.Body[i], c.body[i]) << c.name << " value " << i;
      }
    }
  }
  for (int fd : readEnds) ::close(fd);
}

TEST(UnixTransport, DescriptorsRefusedWhenNotAgreed) {
  int sv[2];
  // Non-blocking, so that the recv below can find the socket empty without waiting.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  transportPtr a = newUnixTransportFromFD(sv[0]);
  UniqueFD peer(sv[1]);
  Message m = signalMessage(Args(UnixFD{0}));
  EXPECT_EQ(a->SendMessage(m).message(), "dbus: unix fd passing not enabled");
  char c;
  // A stray byte would give 1 and a closed peer 0; only -1 with EAGAIN means open and empty.
  EXPECT_EQ(::recv(peer.get(), &c, 1, 0), -1);  // nothing was written
  EXPECT_EQ(errno, EAGAIN);
}

// Sends `data` with the given descriptors attached.
void sendWithFDs(int sock, const std::string& data, const std::vector<int>& fds) {
  // CMSG_SPACE includes the trailing padding and sizes the buffer; CMSG_LEN leaves it out and goes
  // in the header. For one descriptor on a 64-bit machine that is 24 and 20. Callers pass at least
  // one descriptor.
  std::vector<uint8_t> control(CMSG_SPACE(fds.size() * sizeof(int)));
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  // The data has to go out in a single call, because the descriptors are tied to the bytes sent
  // with them.
  ASSERT_EQ(::sendmsg(sock, &m, 0), static_cast<ssize_t>(data.size()));
}

TEST(UnixTransport, BadDescriptorIndexesAreInvalidAndLeakNothing) {
  UnixPair p;
  p.a->EnableUnixFDs();
  int before = openFDs();
  // Two announced, one sent, index 1 in the body.
  Message bad = signalMessage(Args(UnixFDIndex{1}));
  setHeaderUint32(bad, FieldUnixFDs, 2);
  // Index 1 fits the two descriptors announced but not the one that arrived, so the index has to
  // be checked against what was received.
  sendWithFDs(p.peer.get(), encode(bad), {0});
  Message next = signalMessage(Args(std::string("next")));
  writeAll(p.peer.get(), encode(next));

  auto [m1, e1] = p.a->ReadMessage();
  ASSERT_TRUE(e1.as<InvalidMessageError>()) << e1.message();
  EXPECT_EQ(e1.message(), "dbus: invalid message: invalid index for unix fd");
  EXPECT_EQ(openFDs(), before);  // the descriptor that came with it was closed
  auto [m2, e2] = p.a->ReadMessage();
  ASSERT_NO_ERR(e2);
  EXPECT_EQ(m2.String(), next.String());

  // Descriptors announced on a transport that did not agree to them.
  UnixPair q;
  // Counted again because q has opened two more descriptors.
  before = openFDs();
  Message one = signalMessage(Args(UnixFDIndex{0}));
  setHeaderUint32(one, FieldUnixFDs, 1);
  sendWithFDs(q.peer.get(), encode(one), {0});
  auto [m3, e3] = q.a->ReadMessage();
  EXPECT_EQ(e3.message(), "dbus: got unix fds on unsupported transport");
  // Refusing the message must still close the descriptor that came with it.
  EXPECT_EQ(openFDs(), before);
}

// Messages that arrive together are read ahead in one go: each still gets the descriptors
// that came with its own bytes, whatever came before or after it, and descriptors sent
// with a message that names none are closed.
TEST(UnixTransport, MessagesReadTogetherKeepTheirOwnDescriptors) {
  UnixPair p;
  p.a->EnableUnixFDs();
  // Read ends of pipes holding a word each.
  std::vector<int> readEnds;
  auto pipeWith = [&](const std::string& word) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::write(fds[1], word.data(), word.size()), static_cast<ssize_t>(word.size()));
    ::close(fds[1]);
    readEnds.push_back(fds[0]);
    return fds[0];
  };
  // Builds a text followed by indexes 0 to n-1: ("two", 2) gives the body "two", 0, 1 and a count
  // of 2. With n = 0 the header is left out, as in a plain message.
  auto withFDs = [](const std::string& text, uint32_t n) {
    Value::List body = Args(text);
    for (uint32_t i = 0; i < n; ++i) body.push_back(toValue(UnixFDIndex{i}));
    Message m = signalMessage(body);
    if (n) setHeaderUint32(m, FieldUnixFDs, n);
    return encode(m);
  };
  struct Sent {
    std::string text;
    std::vector<std::string> words;  // the pipes it carries, in body order
    bool stray = false;              // a descriptor sent along that the message does not name
  };
  const std::vector<Sent> sent = {
      {"plain first", {}},
      {"one", {"alpha"}},
      {"stray", {}, true},
      {"two", {"beta", "gamma"}},
      {"plain after", {}},
      {"last one", {"delta"}},
  };
  // First messages without any descriptor, in one write of both byte orders.
  std::string plain;
  for (int i = 0; i < 8; ++i)
    plain += encode(signalMessage(Args("plain " + std::to_string(i))), i % 2 ? ByteOrder::Big : ByteOrder::Little);
  writeAll(p.peer.get(), plain);
  for (int i = 0; i < 8; ++i) {
    auto [m, err] = p.a->ReadMessage();
    ASSERT_NO_ERR(err);
    EXPECT_EQ(m.Body.at(0).str(), "plain " + std::to_string(i));
  }

  // Taken before the pipes are opened. By the final count their read ends are closed here and the
  // received copies have gone with their messages, so the numbers must match.
  int before = openFDs();
  // Everything is sent before the first read, so the messages are waiting together when reading
  // starts.
  for (const Sent& s : sent) {
    std::vector<int> fds;
    for (const std::string& w : s.words) fds.push_back(pipeWith(w));
    // Attached to the bytes only; the count given to withFDs leaves it out, so the message says
    // nothing of it.
    if (s.stray) fds.push_back(pipeWith("stray"));
    std::string bytes = withFDs(s.text, static_cast<uint32_t>(s.words.size()));
    if (fds.empty())
      writeAll(p.peer.get(), bytes);
    else
      sendWithFDs(p.peer.get(), bytes, fds);
  }
  // Only the received copies stay open from here on.
  for (int fd : readEnds) ::close(fd);

  for (const Sent& s : sent) {
    auto [m, err] = p.a->ReadMessage();
    ASSERT_NO_ERR(err) << s.text << ": " << err.message();
    ASSERT_EQ(m.Body.size(), 1 + s.words.size()) << s.text;
    EXPECT_EQ(m.Body[0].str(), s.text);
    for (size_t i = 0; i < s.words.size(); ++i) {
      ASSERT_EQ(m.Body[1 + i].type(), types::unixFD()) << s.text;
      int fd = static_cast<int>(m.Body[1 + i].int64());
      // 16 is more than the longest word. The read ends at the pipe's end of file, so extra bytes
      // would show as well.
      EXPECT_EQ(readAll(fd, 16), s.words[i]) << s.text;  // closed with its message
    }
  }
  EXPECT_EQ(openFDs(), before);  // the stray one was closed with its message
}

TEST(UnixTransport, CloseWakesAPendingRead) {
  UnixPair p;
  Err err;
  // The thread writes err and the test looks at it only after the join, so it needs no lock.
  std::thread r([&] { err = p.a->ReadMessage().second; });
  // Gives the thread time to block in the read. The peer stays open and silent, so it is Close
  // that ends the wait and not an end of stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NO_ERR(p.a->Close());
  r.join();
  EXPECT_TRUE(err);
  EXPECT_TRUE(p.a->Close());  // a second close reports an error, harmlessly
  Message m = signalMessage({});
  EXPECT_TRUE(p.a->SendMessage(m));  // and nothing more goes out (no SIGPIPE either)
}

// ---- tcp ---------------------------------------------------------------------------------

TEST(TcpTransport, ConnectsByFamilyAndCarriesMessages) {
  auto l4 = listenTcp4();
  ASSERT_TRUE(l4->ok);
  std::string port = std::to_string(l4->port());
  {
    auto [t, err] = getTransport("tcp:host=127.0.0.1,port=" + port + ",family=ipv4");
    ASSERT_NO_ERR(err);
    EXPECT_FALSE(t->SupportsUnixFDs());
    UniqueFD peer = l4->accept();
    ASSERT_NO_ERR(t->SendNullByte());
    EXPECT_EQ(readAll(peer.get(), 1), std::string(1, '\0'));
    Message m = signalMessage(Args(std::string("tcp")));
    ASSERT_NO_ERR(t->SendMessage(m));
    // Encoded in the machine's own order, which is therefore also the order SendMessage must use.
    // The same bytes are then sent back to test reading.
    std::string wire = encode(m);
    EXPECT_EQ(readAll(peer.get(), wire.size()), wire);
    writeAll(peer.get(), wire);
    auto [got, rerr] = t->ReadMessage();
    ASSERT_NO_ERR(rerr);
    EXPECT_EQ(got.String(), m.String());
    Message withFD = signalMessage(Args(UnixFD{0}));
    EXPECT_EQ(t->SendMessage(withFD).message(), "dbus: unix fd passing not enabled");
  }
  {  // the family restricts the addresses tried
    auto [t, err] = getTransport("tcp:host=127.0.0.1,port=" + port + ",family=ipv6");
    EXPECT_TRUE(err);
  }
  auto l6 = listenTcp6();
  // The IPv4 checks have already run by now; only the rest is skipped.
  if (!l6->ok) GTEST_SKIP() << "no IPv6 loopback";
  // The host itself contains colons, so only the first colon of the address may end the
  // transport's name.
  auto [t, err] = getTransport("tcp:host=::1,port=" + std::to_string(l6->port()));
  ASSERT_NO_ERR(err);
  EXPECT_TRUE(l6->accept());
}

TEST(TcpTransport, NonceGoesFirstWhateverItHolds) {
  TempDir dir;
  // The length is needed because the text starts with a zero byte, where a plain C string would
  // end. Nine characters are written out, and the literal's own terminator makes the tenth.
  std::string nonce("\0\1nonce\n\0", 10);
  nonce += std::string(5000, 'n');  // longer than any single buffer on the way
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // getTransport reads it.
  std::ofstream(dir.path + "/nonce", std::ios::binary) << nonce;
  auto l = listenTcp4();
  ASSERT_TRUE(l->ok);
  std::string base = "nonce-tcp:host=127.0.0.1,port=" + std::to_string(l->port());
  auto [t, err] = getTransport(base + ",noncefile=" + dir.path + "/nonce");
  ASSERT_NO_ERR(err);
  UniqueFD peer = l->accept();
  // All 5010 bytes are expected before SendNullByte is called: connecting sends the nonce, and the
  // zero byte comes after it.
  EXPECT_EQ(readAll(peer.get(), nonce.size()), nonce);
  ASSERT_NO_ERR(t->SendNullByte());
  EXPECT_EQ(readAll(peer.get(), 1), std::string(1, '\0'));

  auto [t2, err2] = getTransport(base + ",noncefile=" + dir.path + "/missing");
  ASSERT_TRUE(err2.as<SysError>()) << err2.message();
  EXPECT_EQ(err2.as<SysError>()->errnum(), ENOENT);
}

}  // namespace
}  // namespace dbus1
