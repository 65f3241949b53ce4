// A peer that sends whatever it likes after authentication: messages the reader must skip,
// streams that break off, lengths it must not believe, descriptors that do not match what
// the message announces. The client never crashes or hangs, keeps no descriptor it did not
// hand out, and fails its pending calls cleanly when the stream cannot go on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dbus1/wire/fd.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/io.h"
#include "err_checks.h"
#include "fake_peer.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::FakePeer;

// Descriptors of this process open on /dev/null (the ones the test passes around).
size_t openNullFDs() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    if (e->d_name[0] == '.') continue;
    ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
    n += std::string(target) == "/dev/null";
  }
  ::closedir(d);
  return n;
}

std::string encode(Message m, uint32_t serial = 900) {
  m.SetSerial(serial);
  std::string raw;
  StringSink sink(raw);
  EXPECT_NO_ERR(m.EncodeTo(sink, ByteOrder::Little));
  return raw;
}

void patch(std::string& raw, const std::string& from, const std::string& to) {
  size_t at = raw.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  raw.replace(at, from.size(), to);
}

// A pending call on a greeted connection, answered with "ok" once the test has sent its
// hostile bytes.
struct PendingCall {
  FakePeer peer;
  CallQueue q{1};
  uint32_t serial = 0;

  PendingCall() {
    EXPECT_TRUE(peer.greet());
    peer.conn->Object("x.y", ObjectPath("/o")).Go("x.y.A", 0, q);
    serial = peer.read().Serial();
  }
  Message okReply() const { return FakePeer::reply(serial, Args(std::string("ok"))); }
  // The call's outcome: its text reply or its error.
  std::string outcome() {
    std::shared_ptr<Call> done;
    if (q.recvFor(done, 10s) != ChanStatus::Ok) return "no answer";
    if (done->Err) return "error: " + done->Err.message();
    std::string s;
    if (Err e = done->Store(s)) return "store: " + e.message();
    return s;
  }
};

// Each of these is an InvalidMessageError: the reader skips it and the call's reply that
// follows still arrives.
TEST(HostilePeer, InvalidMessagesAreSkippedAndTheReaderGoesOn) {
  Message sig = FakePeer::signal(":1.9", "x.yy", "Member", Args(std::string("s")));
  Message err = FakePeer::error(1, "x.y.Err", Args(std::string("e")));
  Message rep = FakePeer::reply(1, Args(std::string("r")));
  struct Case {
    std::string text;
    std::function<std::string()> bytes;
  } cases[] = {
      {"invalid flags", [&] { std::string r = encode(rep); r[2] = 8; return r; }},
      {"invalid message type", [&] { std::string r = encode(rep); r[1] = 9; return r; }},
      {"invalid type of header field", [&] { std::string r = encode(rep); patch(r, std::string("\x05\x01u", 3), std::string("\x05\x01i", 3)); return r; }},
      {"invalid header", [&] { std::string r = encode(rep); patch(r, std::string("\x05\x01u", 3), std::string("\x40\x01u", 3)); return r; }},
      {"missing required header", [&] { std::string r = encode(sig); patch(r, std::string("\x03\x01s\0", 4), std::string("\x06\x01s\0", 4)); return r; }},
      {"invalid path name", [&] { std::string r = encode(sig); patch(r, "/sig", "/s-g"); return r; }},
      {"invalid interface name", [&] { std::string r = encode(sig); patch(r, "x.yy", "x..y"); return r; }},
      {"invalid member name", [&] { std::string r = encode(sig); patch(r, "Member", "Mem-er"); return r; }},
      {"invalid error name", [&] { std::string r = encode(err); patch(r, "x.y.Err", "x..yErr"); return r; }},
  };
  for (Case& c : cases) {
    std::string raw = c.bytes();
    // The bytes fail the check named, and no other.
    MemorySource src(raw);
    EXPECT_EQ(DecodeMessage(src).second.message(), "dbus: invalid message: " + c.text);
    PendingCall p;
    p.peer.sendRaw(raw);
    p.peer.send(p.okReply());
    EXPECT_EQ(p.outcome(), "ok") << c.text;
  }
}

TEST(HostilePeer, OversizedMessageIsSkippedWithoutBeingHeld) {
  PendingCall p;
  // A body announced one byte past the limit is read and thrown away in pieces.
  Message m = FakePeer::signal(":1.9", "x.y", "Big");
  std::string raw = encode(m);
  const uint32_t body = static_cast<uint32_t>(kMaxMessageSize - raw.size() + 1);
  std::memcpy(raw.data() + 4, &body, 4);
  std::thread feeder([&] {
    p.peer.sendRaw(raw);
    std::string chunk(1 << 20, '\0');
    for (uint64_t left = body; left > 0;) {
      size_t n = std::min<uint64_t>(left, chunk.size());
      p.peer.sendRaw(chunk.substr(0, n));
      left -= n;
    }
    p.peer.send(p.okReply());
  });
  EXPECT_EQ(p.outcome(), "ok");
  feeder.join();
}

TEST(HostilePeer, DescriptorsThatDoNotMatchAreClosed) {
  const size_t before = openNullFDs();
  {
    PendingCall p;
    UniqueFD null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // An index beyond the descriptors received: invalid, and the one received is closed.
    Message bad = FakePeer::reply(1, Args(UnixFDIndex{1}));
    setHeaderUint32(bad, FieldUnixFDs, 2);
    p.peer.sendRawWithFds(encode(bad), {null.get()});
    // A flood of descriptors on messages that announce none.
    std::string plain = encode(FakePeer::signal(":1.9", "x.y", "S"));
    std::vector<int> many(250, null.get());
    for (int i = 0; i < 40; ++i) p.peer.sendRawWithFds(plain, many);
    p.peer.send(p.okReply());
    EXPECT_EQ(p.outcome(), "ok");
  }
  EXPECT_EQ(openNullFDs(), before);
}

// Streams the reader cannot go on with: the connection ends and the pending call fails.
TEST(HostilePeer, BrokenStreamsFailThePendingCall) {
  struct Case {
    const char* what;
    std::function<void(PendingCall&)> act;
    std::string outcome;
  } cases[] = {
      {"stream cut inside a message",
       [](PendingCall& p) {
         p.peer.sendRaw(encode(p.okReply()).substr(0, 20));
         p.peer.hangUp();
       },
       "error: unexpected EOF"},
      {"huge header length, then the end",
       [](PendingCall& p) {
         std::string raw = encode(p.okReply());
         const uint32_t huge = 0xFFFFFFF0u;
         std::memcpy(raw.data() + 12, &huge, 4);
         p.peer.sendRaw(raw);
         p.peer.hangUp();
       },
       "error: unexpected EOF"},
      {"descriptors announced, none sent",
       [](PendingCall& p) {
         Message m = p.okReply();
         setHeaderUint32(m, FieldUnixFDs, 1);
         p.peer.sendRaw(encode(m));
       },
       "error: dbus: received more than one socket control message"},
      // Where the next message starts cannot be known: the stream is closed even though
      // a valid reply follows, and the call fails with the closed error.
      {"invalid byte order",
       [](PendingCall& p) { p.peer.sendRaw(std::string("x") + std::string(15, '\0') + encode(p.okReply())); },
       "error: dbus: connection closed by user"},
  };
  for (Case& c : cases) {
    PendingCall p;
    c.act(p);
    EXPECT_EQ(p.outcome(), c.outcome) << c.what;
    ASSERT_TRUE(p.peer.conn->Ended().WaitFor(5s)) << c.what;
    EXPECT_TRUE(p.peer.conn->EndReason()) << c.what;  // lost, not closed by its owner
    // Closed: later calls fail at once.
    EXPECT_EQ(p.peer.conn->Object("x.y", ObjectPath("/o")).Call("x.y.B", 0)->Err.message(),
              "dbus: connection closed by user")
        << c.what;
  }
}

// The highest descriptor number open in this process.
int highestFD() {
  int top = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') top = std::max(top, std::atoi(e->d_name));
  ::closedir(d);
  return top;
}

// While it lives, the process may open only two more descriptors: the free numbers below
// the highest one are filled first (the limit bounds numbers, not how many are open).
struct FewDescriptorsLeft {
  rlimit old{};
  std::vector<UniqueFD> fillers;
  FewDescriptorsLeft() {
    const int top = highestFD();
    for (;;) {
      UniqueFD f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!f || f.get() > top) break;
      fillers.push_back(std::move(f));
    }
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highestFD() + 3);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &old); }
};

// A message whose descriptors do not fit in the process's table (the kernel cuts the control
// data short, MSG_CTRUNC) is refused on its own: a call gets LimitsExceeded, a reply fails its
// call, what did arrive is closed, and the connection reads on.
TEST(HostilePeer, DescriptorsThatDoNotFitRefuseOnlyTheirMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UBSan checks a pointer's memory by writing it into a pipe of its own: while the table is
  // full (the kernel fills every free slot before it cuts the rest) it reports a false
  // "invalid vptr".
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  const size_t before = openNullFDs();
  {
    PendingCall p;
    UniqueFD null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Value::List eight;
    for (int i = 0; i < 8; ++i) eight.push_back(toValue(UnixFD{null.get()}));
    Message call = FakePeer::call(":1.42", "org.freedesktop.DBus.Peer", "Ping", eight);
    call.SetSerial(50);
    Message reply = FakePeer::reply(p.serial, eight);
    {
      FewDescriptorsLeft limit;
      p.peer.send(call);
      Message refused = p.peer.read();
      EXPECT_EQ(refused.Type, TypeError);
      EXPECT_EQ(headerText(refused, FieldErrorName), "org.freedesktop.DBus.Error.LimitsExceeded");
      EXPECT_EQ(headerUint32(refused, FieldReplySerial), 50u);
      p.peer.send(reply);
      EXPECT_EQ(p.outcome(), "error: The message's file descriptors did not fit: too many open files");
    }
    // Still in step and connected.
    Message ping = FakePeer::call(":1.42", "org.freedesktop.DBus.Peer", "Ping");
    ping.SetSerial(51);
    p.peer.send(ping);
    Message pong = p.peer.read();
    EXPECT_EQ(pong.Type, TypeMethodReply);
    EXPECT_EQ(headerUint32(pong, FieldReplySerial), 51u);
  }
  EXPECT_EQ(openNullFDs(), before);
}

}  // namespace
}  // namespace dbus1
