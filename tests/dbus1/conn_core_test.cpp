// The connection's core against a peer the test plays: routing, pending calls, serials,
// closing, bus errors, the signal handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "dbus1/export/default_signal_handler.h"
#include "dbus1/wire/bus_error.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"
#include "fake_peer.h"
#include "machine_id.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::FakePeer;

// ---- serials -------------------------------------------------------------------------

TEST(SerialGenerator, NeverZeroAndReusesOnlyWhenTheCounterComesBack) {
  serialGenerator g;
  EXPECT_EQ(g.GetSerial(), 1u);
  EXPECT_EQ(g.GetSerial(), 2u);
  EXPECT_EQ(g.GetSerial(), 3u);
  g.RetireSerial(2);
  EXPECT_EQ(g.GetSerial(), 4u);  // 2 is free, but the counter has moved on
  g.RetireSerial(0);             // a reply may name 0; it stays used
  std::vector<uint32_t> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(g.GetSerial());
  EXPECT_EQ(seen, (std::vector<uint32_t>{5, 6, 7}));
}

TEST(SerialGenerator, WrapsAroundSkippingSerialsInUse) {
  serialGenerator g(0xFFFFFFFEu);
  EXPECT_EQ(g.GetSerial(), 0xFFFFFFFEu);
  EXPECT_EQ(g.GetSerial(), 0xFFFFFFFFu);
  EXPECT_EQ(g.GetSerial(), 1u);  // 0 is skipped
  EXPECT_EQ(g.GetSerial(), 2u);
  g.RetireSerial(0xFFFFFFFFu);
  // Serials still in use are stepped over on the way round.
  serialGenerator h(0xFFFFFFFFu);
  EXPECT_EQ(h.GetSerial(), 0xFFFFFFFFu);
  EXPECT_EQ(h.GetSerial(), 1u);
  EXPECT_EQ(h.GetSerial(), 2u);
  h.RetireSerial(1);
  EXPECT_EQ(h.GetSerial(), 3u);
}

// ---- bus errors ----------------------------------------------------------------------

TEST(BusError, TextFormAndConversions) {
  struct Case {
    Value::List body;
    std::string text;
  } cases[] = {
      {Args(std::string("boom")), "boom"},
      {Args(std::string("")), ""},
      {Args(int32_t(7)), "a.b.C"},
      {Args(ObjectPath("/p")), "a.b.C"},  // an object path is not a text
      {{}, "a.b.C"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(NewError("a.b.C", c.body)).message(), c.text);

  Err failedErr = MakeFailedError(Err::plain("it went wrong"));
  const auto* failed = failedErr.as<BusError>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Name, "org.freedesktop.DBus.Error.Failed");
  ASSERT_EQ(failed->Body.size(), 1u);
  EXPECT_EQ(failed->Body[0].str(), "it went wrong");
  EXPECT_EQ(ErrClosed().message(), "dbus: connection closed by user");
  EXPECT_TRUE(ErrClosed().as<ClosedError>());
}

// A kind of the program's own that travels under a bus name of its own.
struct ProvidedError : BusError {
  ProvidedError() : BusError("x.y.Provided", Args(std::string("p"), int32_t(2))) {}
};

// ---- routing -------------------------------------------------------------------------

TEST(ConnRouting, HelloThenOnlyKnownNamesAreRouted) {
  FakePeer p;
  ASSERT_TRUE(p.authenticate());
  Err helloErr;
  std::thread t([&] { helloErr = p.conn->Hello(); });
  Message hello = p.read();
  EXPECT_EQ(hello.Serial(), 1u);
  EXPECT_EQ(hello.Type, TypeMethodCall);
  EXPECT_EQ(hello.Flags, 0);
  EXPECT_EQ(headerText(hello, FieldDestination), "org.freedesktop.DBus");
  EXPECT_EQ(headerPath(hello, FieldPath), ObjectPath("/org/freedesktop/DBus"));
  EXPECT_EQ(headerText(hello, FieldInterface), "org.freedesktop.DBus");
  EXPECT_EQ(headerText(hello, FieldMember), "Hello");
  EXPECT_FALSE(hello.Headers.has(FieldSignature));
  EXPECT_TRUE(hello.Body.empty());
  p.send(FakePeer::reply(hello.Serial(), Args(std::string(":1.42"))));
  t.join();
  ASSERT_NO_ERR(helloErr);
  EXPECT_EQ(p.conn->Names(), std::vector<std::string>{":1.42"});

  SignalQueue sigs(10);
  ASSERT_NO_ERR(p.conn->Signal(sigs));
  // A Ping is answered when it is routed; its reply tells which ones were.
  auto ping = [&](const std::string& dest, uint32_t serial) {
    Message m = FakePeer::call(dest, "org.freedesktop.DBus.Peer", "Ping");
    m.SetSerial(serial);
    p.send(m);
  };
  auto nextAnswered = [&] { return headerUint32(p.read(), FieldReplySerial).value_or(0); };

  ping("not.mine", 10);
  ping(":1.42", 11);
  EXPECT_EQ(nextAnswered(), 11u);
  ping("", 12);  // no destination: routed
  EXPECT_EQ(nextAnswered(), 12u);

  p.send(FakePeer::signal("org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired", Args(std::string("com.x"))));
  ping("com.x", 13);
  EXPECT_EQ(nextAnswered(), 13u);
  EXPECT_EQ(p.conn->Names(), (std::vector<std::string>{":1.42", "com.x"}));

  // The same signal from anyone but the bus changes nothing.
  p.send(FakePeer::signal(":1.9", "org.freedesktop.DBus", "NameLost", Args(std::string("com.x"))));
  p.send(FakePeer::signal("org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost", Args(std::string("com.x"))));
  ping("com.x", 14);
  ping(":1.42", 15);
  EXPECT_EQ(nextAnswered(), 15u);
  EXPECT_EQ(p.conn->Names(), std::vector<std::string>{":1.42"});

  // A bus signal without the name changes nothing and takes nothing down.
  p.send(FakePeer::signal("org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired"));
  ping(":1.42", 16);
  EXPECT_EQ(nextAnswered(), 16u);

  // Every one of those signals reached the subscriber, in order.
  std::vector<std::string> names;
  Signal s;
  while (sigs.tryRecv(s) == ChanStatus::Ok) names.push_back(s.Sender + " " + s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "org.freedesktop.DBus org.freedesktop.DBus.NameAcquired",
                       ":1.9 org.freedesktop.DBus.NameLost",
                       "org.freedesktop.DBus org.freedesktop.DBus.NameLost",
                       "org.freedesktop.DBus org.freedesktop.DBus.NameAcquired",
                   }));
}

TEST(ConnRouting, IncomingCallsGetRepliesAndErrorReplies) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  Message peerCall = FakePeer::call(":1.42", "org.freedesktop.DBus.Peer", "GetMachineId");
  setHeaderText(peerCall, FieldSender, ":1.7");
  peerCall.SetSerial(20);
  p.send(peerCall);
  Message r = p.read();
  EXPECT_EQ(r.Type, TypeMethodReply);
  EXPECT_EQ(headerText(r, FieldDestination), ":1.7");
  ASSERT_EQ(r.Body.size(), 1u);
  EXPECT_EQ(r.Body[0].str(), MachineID());  // the machine's id, not the peer's GUID

  Message unknown = FakePeer::call(":1.42", "no.such.Iface", "M");
  unknown.Flags = FlagNoReplyExpected;  // errors are answered all the same
  unknown.SetSerial(21);
  p.send(unknown);
  Message e = p.read();
  EXPECT_EQ(e.Type, TypeError);
  EXPECT_EQ(headerText(e, FieldErrorName), "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_EQ(headerUint32(e, FieldReplySerial), 21u);
  EXPECT_FALSE(e.Headers.has(FieldDestination));  // the call had no sender
  ASSERT_EQ(e.Body.size(), 1u);
  EXPECT_EQ(e.Body[0].str(), "Object does not implement the interface");

  // Replies and error replies, by kind of error, to calls received as messages.
  auto callFrom = [](const std::string& sender, uint32_t serial) {
    Message call = FakePeer::call("", "x.y", "M");
    if (!sender.empty()) setHeaderText(call, FieldSender, sender);
    call.SetSerial(serial);
    return call;
  };
  ASSERT_NO_ERR(p.conn->ReplyError(callFrom(":1.7", 30), Err::plain("plain text")));
  Message plain = p.read();
  EXPECT_EQ(headerText(plain, FieldErrorName), "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(plain.Body[0].str(), "plain text");
  ASSERT_NO_ERR(p.conn->ReplyError(callFrom("", 31), Err::make<ProvidedError>()));
  Message provided = p.read();
  EXPECT_EQ(headerText(provided, FieldErrorName), "x.y.Provided");
  EXPECT_EQ(provided.Body.size(), 2u);
  EXPECT_EQ(provided.String(), "error serial " + std::to_string(provided.Serial()) +
                                   " reply_serial 31 error x.y.Provided\n  \"p\"\n  2");
  Message noReply = callFrom(":1.7", 33);
  noReply.Flags = FlagNoReplyExpected;
  EXPECT_NO_ERR(p.conn->Reply(noReply, Args(uint32_t(6))));  // asked for none: nothing goes out
  ASSERT_NO_ERR(p.conn->Reply(callFrom(":1.7", 32), Args(uint32_t(5))));
  Message rep = p.read();
  EXPECT_EQ(headerUint32(rep, FieldReplySerial), 32u);
  EXPECT_EQ(rep.Headers.find(FieldSignature)->value().signature().String(), "u");

  // Once closed, nothing goes out, and the answers say so.
  ASSERT_NO_ERR(p.conn->Close());
  EXPECT_TRUE(p.conn->Reply(callFrom(":1.7", 34)).as<ClosedError>());
  EXPECT_TRUE(p.conn->ReplyError(callFrom(":1.7", 35), Err::plain("late")).as<ClosedError>());
  EXPECT_TRUE(p.conn->Signal(SignalQueue(1)).as<ClosedError>());
}

// Values without a D-Bus type fail where they would be sent, as errors: the signal and the
// call do not leave, a reply becomes an error reply naming the type; the connection goes on.
TEST(ConnRouting, ValuesWithoutASignatureAreErrorsWhereTheyAreSent) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  const Value::List unsendable{toValue(std::map<bool, int32_t>{{true, 1}})};
  Err emitted = p.conn->Emit(ObjectPath("/a"), "x.y.Changed", unsendable);
  EXPECT_TRUE(emitted.as<InvalidTypeError>()) << ::testing::PrintToString(emitted);
  auto call = p.conn->Object(":1.42", ObjectPath("/a")).Call("x.y.M", 0, unsendable);
  EXPECT_TRUE(call->Err.as<InvalidTypeError>()) << ::testing::PrintToString(call->Err);
  auto oneWay = p.conn->Object(":1.42", ObjectPath("/a")).Call("x.y.M", FlagNoReplyExpected, unsendable);
  EXPECT_TRUE(oneWay->Err.as<InvalidTypeError>()) << ::testing::PrintToString(oneWay->Err);
  Message asked = FakePeer::call("", "x.y", "M");
  setHeaderText(asked, FieldSender, ":1.7");
  asked.SetSerial(40);
  // The reply's own error is reported; the caller is answered with Failed saying why.
  EXPECT_TRUE(p.conn->Reply(asked, unsendable).as<InvalidTypeError>());
  Message r = p.read();  // the first message the peer sees
  EXPECT_EQ(r.Type, TypeError);
  EXPECT_EQ(headerUint32(r, FieldReplySerial), 40u);
  ASSERT_EQ(r.Body.size(), 1u);
  EXPECT_EQ(r.Body[0].str(), "dbus: invalid type map[bool]int32");
  EXPECT_NO_ERR(p.conn->Emit(ObjectPath("/a"), "x.y.Changed", Args(int32_t(1))));
  EXPECT_EQ(p.read().Type, TypeSignal);
}

// ---- pending calls -------------------------------------------------------------------

// Records retired serials.
class RecordingSerials : public SerialGenerator {
 public:
  uint32_t GetSerial() override { return inner.GetSerial(); }
  void RetireSerial(uint32_t s) override {
    std::lock_guard<std::mutex> lk(mu);
    retired.push_back(s);
    inner.RetireSerial(s);
  }
  bool wasRetired(uint32_t s) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(retired.begin(), retired.end(), s) != retired.end();
  }
  serialGenerator inner;
  std::mutex mu;
  std::vector<uint32_t> retired;
};

TEST(ConnCalls, RepliesErrorsAndStrayReplies) {
  auto serials = std::make_shared<RecordingSerials>();
  FakePeer p({WithSerialGenerator(serials)});
  ASSERT_TRUE(p.greet());
  Object obj = p.conn->Object("x.y", ObjectPath("/o"));
  CallQueue q(5);
  auto a = obj.Go("x.y.A", 0, q);
  Message ma = p.read();
  auto b = obj.Go("x.y.B", 0, q);
  Message mb = p.read();

  auto noReply = obj.Go("x.y.N", FlagNoReplyExpected, {});  // never answered: its serial is free again
  uint32_t noReplySerial = p.read().Serial();
  EXPECT_EQ(noReply->Done.recv(), noReply);
  p.send(FakePeer::reply(999));  // answers nothing pending: dropped, serial retired
  p.send(FakePeer::error(mb.Serial(), "a.b.Err", Args(std::string("bad"))));
  p.send(FakePeer::reply(ma.Serial(), Args(int32_t(3))));
  std::shared_ptr<Call> first, second;
  ASSERT_EQ(q.recvFor(first, 5s), ChanStatus::Ok);
  ASSERT_EQ(q.recvFor(second, 5s), ChanStatus::Ok);
  EXPECT_EQ(first, b);
  EXPECT_EQ(b->Err.message(), "bad");
  EXPECT_EQ(b->Err.as<BusError>()->Name, "a.b.Err");
  EXPECT_EQ(second, a);
  int32_t v = 0;
  EXPECT_NO_ERR(a->Store(v));
  EXPECT_EQ(v, 3);
  // The reader retires a reply's serial after completing the call; one more round trip
  // makes sure it got there.
  auto sync = obj.Go("x.y.Sync", 0, {});
  p.send(FakePeer::reply(p.read().Serial()));
  EXPECT_EQ(sync->Done.recv(), sync);
  EXPECT_TRUE(serials->wasRetired(999));
  EXPECT_TRUE(serials->wasRetired(ma.Serial()));
  EXPECT_TRUE(serials->wasRetired(mb.Serial()));
  EXPECT_TRUE(serials->wasRetired(noReplySerial));
}

TEST(ConnCalls, InvalidMessagesAreSkipped) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  CallQueue q(1);
  p.conn->Object("x.y", ObjectPath("/o")).Go("x.y.A", 0, q);
  Message m = p.read();
  // Invalid flags, patched in by hand: the encoder refuses invalid messages.
  Message reply = FakePeer::reply(m.Serial(), Args(std::string("bad")));
  reply.SetSerial(77);
  std::string raw;
  StringSink sink(raw);
  ASSERT_NO_ERR(reply.EncodeTo(sink, nativeEndian));
  raw[2] = 8;
  p.sendRaw(raw);
  p.send(FakePeer::reply(m.Serial(), Args(std::string("ok"))));
  std::shared_ptr<Call> done;
  ASSERT_EQ(q.recvFor(done, 5s), ChanStatus::Ok);
  std::string s;
  EXPECT_NO_ERR(done->Store(s));
  EXPECT_EQ(s, "ok");
}

TEST(ConnCalls, PeerHangUpFailsEveryPendingCall) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  SignalQueue sigs(1);
  EXPECT_NO_ERR(p.conn->Signal(sigs));
  Object obj = p.conn->Object("x.y", ObjectPath("/o"));
  CallQueue q(5);
  obj.Go("x.y.A", 0, q);
  obj.Go("x.y.B", 0, q);
  p.read();
  p.read();
  p.hangUp();
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Call> done;
    ASSERT_EQ(q.recvFor(done, 5s), ChanStatus::Ok);
    EXPECT_EQ(done->Err.message(), "EOF");
  }
  // Afterwards the connection is closed: calls fail at once, subscriber queues are closed.
  EXPECT_EQ(obj.Call("x.y.C", 0)->Err.message(), "dbus: connection closed by user");
  Message sig = FakePeer::signal("", "a.b", "S");
  EXPECT_EQ(p.conn->Send(sig)->Err.message(), "dbus: connection closed by user");
  Signal s;
  EXPECT_EQ(sigs.recvFor(s, 5s), ChanStatus::Closed);
}

TEST(ConnCalls, SendBuildsCallsByKindOfMessage) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  Message call = FakePeer::call("d.e", "i.f", "M", Args(std::string("arg")));
  auto c = p.conn->Send(call);
  EXPECT_EQ(c->Done.capacity(), 5u);
  EXPECT_EQ(c->Destination, "d.e");
  EXPECT_EQ(c->Path, ObjectPath("/obj"));
  EXPECT_EQ(c->Method, "i.f.M");
  EXPECT_EQ(c->Args.size(), 1u);
  Message got = p.read();
  EXPECT_EQ(got.Serial(), call.Serial());
  p.send(FakePeer::reply(got.Serial()));
  EXPECT_EQ(c->Done.recv(), c);

  Message sig = FakePeer::signal("", "a.b", "S");
  auto s = p.conn->Send(sig);
  EXPECT_FALSE(s->Done);
  EXPECT_NO_ERR(s->Err);
  EXPECT_EQ(p.read().Type, TypeSignal);

  // Object calls: the three message flags are kept (ALLOW_INTERACTIVE_AUTHORIZATION
  // among them), the undefined ones dropped; a bare member has no interface.
  Object obj = p.conn->Object("d.e", ObjectPath("/o"));
  auto bare = obj.Go("Bare", 0xff, {});  // no reply expected: complete at once
  EXPECT_NO_ERR(bare->Err);
  Message mb = p.read();
  EXPECT_EQ(mb.Flags, FlagNoReplyExpected | FlagNoAutoStart | FlagAllowInteractiveAuthorization);
  EXPECT_FALSE(mb.Headers.has(FieldInterface));
  EXPECT_EQ(headerText(mb, FieldMember), "Bare");
  EXPECT_EQ(bare->Done.recv(), bare);

  // An argument with no D-Bus type fails the call without sending anything.
  auto bad = obj.Call("d.e.M", 0, Value::List{Value()});
  EXPECT_TRUE(bad->Err);
  auto after = obj.Go("d.e.After", 0, {});
  EXPECT_EQ(headerText(p.read(), FieldMember), "After");
  after->ContextCancel();
  after->Done.recv();
}

TEST(ConnCalls, CancellingWithAFullQueueDoesNotBlockTheCanceller) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  CallQueue q(1);
  auto filler = std::make_shared<Call>();
  q.send(filler);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto c = p.conn->Object("d.e", ObjectPath("/o")).GoWithContext(ctx, "d.e.M", 0, q);
  p.read();
  auto start = std::chrono::steady_clock::now();
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(q.recv(), filler);
  std::shared_ptr<Call> done;
  ASSERT_EQ(q.recvFor(done, 5s), ChanStatus::Ok);
  EXPECT_EQ(done, c);
  EXPECT_EQ(c->Err.message(), "context canceled");
}

TEST(ConnDeathTest, ProgrammingErrorsAreFatal) {
  FakePeer p;
  Message m = FakePeer::call("d", "i.f", "M");
  EXPECT_DEATH(p.conn->SendWithContext(Context(), m), "nil context");
  EXPECT_DEATH(p.conn->Send(m, CallQueue(0)), "dbus: unbuffered channel passed to \\(\\*Conn\\).Send");
  Object obj = p.conn->Object("d", ObjectPath("/o"));
  EXPECT_DEATH(obj.Go("i.f.M", 0, CallQueue(0)), "dbus: unbuffered channel passed to \\(\\*Object\\).Go");
  EXPECT_DEATH(obj.CallWithContext(Context(), "i.f.M", 0), "nil context");
}

// A reading thread is detached: it may still fail calls with the closed error, meet the end
// of the stream or cancel a context while the process exits (zvbus monitor ends the moment
// Close closes its queue). The shared constants must stay valid under exit().
TEST(ConnDeathTest, SharedConstantsOutliveTheProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> running{false};
        std::thread([&running] {
          for (;;) {
            Err closed = ErrClosed();
            Err eof = errEOF();
            Context bg = Context::Background();
            Signature sig = Variant().signature();
            const Type* t = Type::listOf(Type::basic(Kind::String));
            if (!closed || !eof || !bg || !sig.Empty() || t == nullptr) std::abort();
            running = true;
          }
        }).detach();
        while (!running) std::this_thread::yield();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---- signal delivery -----------------------------------------------------------------

TEST(DefaultSignalHandler, FullQueueGetsItLaterOthersAtOnce) {
  defaultSignalHandler h;
  SignalQueue full(1), free(4), twice(4);
  full.send(Signal{"", ObjectPath("/"), "pre.Filled", {}, {}});
  h.addSignal(full);
  h.addSignal(free);
  h.addSignal(twice);
  h.addSignal(twice);
  h.DeliverSignal("a", "B", Signal{":1.1", ObjectPath("/p"), "a.B", {}, {}});
  Signal s;
  ASSERT_EQ(free.tryRecv(s), ChanStatus::Ok);  // at once, although the first queue is full
  EXPECT_EQ(s.Name, "a.B");
  EXPECT_EQ(twice.size(), 2u);  // subscribed twice, delivered twice
  EXPECT_EQ(full.recv()->Name, "pre.Filled");
  ASSERT_EQ(full.recvFor(s, 5s), ChanStatus::Ok);  // the parked delivery
  EXPECT_EQ(s.Name, "a.B");

  h.removeSignal(twice);  // removes both registrations
  h.DeliverSignal("a", "C", Signal{"", ObjectPath("/"), "a.C", {}, {}});
  EXPECT_EQ(twice.size(), 2u);
  EXPECT_EQ(full.recv()->Name, "a.C");

  // Terminate drops parked deliveries and closes every queue.
  full.send(Signal{});
  h.DeliverSignal("a", "D", Signal{});
  h.Terminate();
  EXPECT_TRUE(full.closed());
  EXPECT_TRUE(free.closed());
  full.recv();
  EXPECT_EQ(full.recvFor(s, 50ms), ChanStatus::Closed);  // the late one never arrives
  EXPECT_FALSE(h.addSignal(free));  // nothing happens once closed
  h.DeliverSignal("a", "E", Signal{});
  h.Terminate();
}

}  // namespace
}  // namespace dbus1
