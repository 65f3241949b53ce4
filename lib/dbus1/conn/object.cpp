/*
 * Turns a method call on a remote object into a message, sends it and delivers the outcome through
 * the Done queue of a Call. The blocking and the queued forms share createCall; the blocking ones
 * then wait on a queue with one place, and may read the connection themselves when nothing can
 * cancel them. Property reads and match rules are ordinary calls built on top, the match rules
 * going to the connection's bus object whatever this object's destination is.
 */
#include "dbus1/conn/object.h"

#include <tuple>

#include "dbus1/base/fatal.h"
#include "conn_impl.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"

namespace dbus1 {

std::shared_ptr<dbus1::Call> Object::createCall(const Context& ctx, std::string_view method, uint8_t flags,
                                                CallQueue ch, Value::List args, bool callerReads) {
  if (!ctx) fatal("nil context");
  // The last dot parts interface from member: org.example.Iface.Get gives org.example.Iface and
  // Get. A method without a dot is all member, and the interface header is left out.
  size_t dot = method.rfind('.');
  std::string iface = dot == std::string_view::npos ? std::string() : std::string(method.substr(0, dot));
  std::string member(dot == std::string_view::npos ? method : method.substr(dot + 1));

  Message msg;
  msg.Type = TypeMethodCall;
  // Bits other than these three are dropped, so stray flags from the caller do not reach the
  // message.
  msg.Flags = flags & (FlagNoReplyExpected | FlagNoAutoStart | FlagAllowInteractiveAuthorization);
  setHeaderPath(msg, path_);
  if (!dest_.empty()) setHeaderText(msg, FieldDestination, dest_);  // none between two peers
  setHeaderText(msg, FieldMember, member);
  if (!iface.empty()) setHeaderText(msg, FieldInterface, iface);
  dbus1::Err sigErr;
  if (!args.empty()) {
    // An argument without a D-Bus type: the call fails without sending.
    auto [sig, err] = SignatureOfValues(args);
    // Held until the Call exists, so that this failure reaches the caller through Done like the
    // others.
    sigErr = err;
    if (!err) setHeaderSignature(msg, sig);
  }
  msg.Body = args;
  connImpl& conn = implOf(*conn_);

  if (msg.Flags & FlagNoReplyExpected) {
    // With no reply to wait for, the call is not tracked and is complete once the send has been
    // tried. Its own queue has one place, so the send into it does not block; `ch` is not used.
    auto call = std::make_shared<dbus1::Call>();
    call->Done = CallQueue(1);
    if (sigErr) {
      call->Err = sigErr;
    } else {
      msg.SetSerial(conn.serialGen->GetSerial());
      if (Err e = conn.sendMessageAndIfClosed(msg, [&] { call->Err = ErrClosed(); })) call->Err = e;
    }
    call->Done.send(call);
    call->Done.close();
    return call;
  }

  // A buffer is required because a call can complete on this very thread before the caller has it
  // to receive from, as with a signature error below.
  if (!ch)
    ch = CallQueue(10);
  else if (ch.capacity() == 0)
    fatal("dbus: unbuffered channel passed to (*Object).Go");
  auto call = std::make_shared<dbus1::Call>();
  // A context derived from the caller's: ending this call cancels only its own, while cancelling
  // the caller's reaches it as well.
  std::tie(call->ctx, call->ctxCanceler) = WithCancel(ctx);
  call->Destination = dest_;
  call->Path = path_;
  call->Method = std::move(member);
  call->Args = std::move(args);
  call->Done = ch;
  if (sigErr) {
    call->Err = sigErr;
    call->Done.send(call);
    call->ContextCancel();
    return call;
  }

  msg.SetSerial(conn.serialGen->GetSerial());
  uint32_t serial = msg.Serial();
  call->Serial = serial;
  // Tracked before it is sent: the reply may be read by another thread before the send returns,
  // and must find its call by serial.
  conn.calls.track(serial, call, ctx != Context::Background());
  // A failed send ends the call with its error (handleSendError).
  (void)conn.sendMessageAndIfClosed(msg, [&] {
    conn.calls.handleSendError(msg, ErrClosed());
    call->ContextCancel();
  });
  // The callback holds the connection weakly and the call only by serial. A strong pointer to the
  // call would form a cycle through its own context, and one to the connection would keep that
  // alive while the call is pending.
  std::weak_ptr<connImpl> weak = conn.self();
  call->ctx.AfterDone([weak, serial](const dbus1::Err& why) {
    if (auto c = weak.lock()) c->calls.fail(serial, why);
  });
  // Skipped when the caller means to read for its own reply, as Call does with the background
  // context.
  if (!callerReads) conn.needReading();
  return call;
}

std::shared_ptr<dbus1::Call> Object::Call(std::string_view method, uint8_t flags, Value::List args) {
  return CallWithContext(Context::Background(), method, flags, std::move(args));
}

std::shared_ptr<dbus1::Call> Object::CallWithContext(const Context& ctx, std::string_view method, uint8_t flags,
                                                     Value::List args) {
  // A caller that cannot be cancelled may read for its own reply: it is woken by the reply
  // itself rather than by the thread that read it.
  const bool mayRead = ctx == Context::Background();
  std::shared_ptr<dbus1::Call> c = createCall(ctx, method, flags, CallQueue(1), std::move(args), mayRead);
  std::shared_ptr<dbus1::Call> done;
  // The queue is taken from the call, since one without a reply brings its own. A call that failed
  // on its argument types is also picked up here, before any reading starts.
  if (c->Done.tryRecv(done) == ChanStatus::Ok) return done;  // no reply expected, or closed
  // When another thread reads (or messages are always wanted), it reads on while this
  // call is pending.
  if (mayRead && implOf(*conn_).readFor(c->Done)) return *c->Done.recv();
  implOf(*conn_).beforeWaiting();
  return *c->Done.recv();
}

std::shared_ptr<dbus1::Call> Object::Go(std::string_view method, uint8_t flags, CallQueue ch, Value::List args) {
  return GoWithContext(Context::Background(), method, flags, std::move(ch), std::move(args));
}

std::shared_ptr<dbus1::Call> Object::GoWithContext(const Context& ctx, std::string_view method, uint8_t flags,
                                                   CallQueue ch, Value::List args) {
  return createCall(ctx, method, flags, std::move(ch), std::move(args));
}

std::shared_ptr<dbus1::Call> Object::CallUntil(Deadline deadline, std::string_view method, uint8_t flags,
                                                Value::List args) {
  // Without a bound, Call can let this thread read its own reply. The bounded form leaves
  // callerReads false, so the connection is asked to read before the wait begins.
  if (deadline == kNoDeadline) return Call(method, flags, std::move(args));
  return conn_->AwaitUntil(createCall(Context::Background(), method, flags, CallQueue(1), std::move(args)), deadline);
}

std::pair<Variant, dbus1::Err> Object::GetProperty(std::string_view name) { return GetProperty(name, kNoDeadline); }

std::pair<Variant, dbus1::Err> Object::GetProperty(std::string_view name, Deadline deadline) {
  size_t dot = name.rfind('.');
  // The last dot parts interface from property: org.example.Iface.Size gives org.example.Iface and
  // Size. Size alone, or a name ending in a dot, is refused without a call being sent.
  if (dot == std::string_view::npos || dot + 1 == name.size())
    return {Variant(), dbus1::Err::plain("dbus: invalid property " + std::string(name))};
  std::string iface(name.substr(0, dot)), prop(name.substr(dot + 1));
  auto call = CallUntil(deadline, "org.freedesktop.DBus.Properties.Get", 0, Args(iface, prop));
  Variant v;
  // Store gives the call's own error first, so a failed or timed-out call leaves here before its
  // body is looked at.
  if (dbus1::Err e = call->Store(v)) return {Variant(), e};
  return {v, {}};
}

// Interface and member are written even when empty. With the option path and the value /a, the
// text ends in ,path='/a'.
std::string matchRule(const std::string& iface, const std::string& member, const std::vector<MatchOption>& options) {
  std::string rule = "type='signal',interface='" + iface + "',member='" + member + "'";
  for (const MatchOption& o : options) rule += "," + o.key + "='" + o.value + "'";
  return rule;
}

std::shared_ptr<dbus1::Call> Object::AddMatchSignal(const std::string& iface, const std::string& member,
                                                    const std::vector<MatchOption>& options) {
  // Neither dest_ nor path_ enters the rule, so signals from other objects meet it too unless the
  // options narrow it.
  return implOf(*conn_).busObj.Call("org.freedesktop.DBus.AddMatch", 0, Args(matchRule(iface, member, options)));
}

std::shared_ptr<dbus1::Call> Object::RemoveMatchSignal(const std::string& iface, const std::string& member,
                                                       const std::vector<MatchOption>& options) {
  // The bus removes a rule equal to the one given, so the interface, member and options must be
  // those passed to AddMatchSignal.
  return implOf(*conn_).busObj.Call("org.freedesktop.DBus.RemoveMatch", 0, Args(matchRule(iface, member, options)));
}

}  // namespace dbus1
