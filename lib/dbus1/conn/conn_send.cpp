// Sending: serials, pending calls, the output handler, replies and error replies.
#include "dbus1/base/fatal.h"
#include "conn_impl.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/wire_rules.h"

namespace dbus1 {

Err outputHandler::sendAndIfClosed(Message& msg, const std::function<void()>& ifClosed) {
  std::shared_lock<std::shared_mutex> rl(closed.lck);
  if (closed.isClosed) {
    if (ifClosed) ifClosed();
    return {};
  }
  std::lock_guard<std::mutex> sl(sendLck);
  return conn.transport->SendMessage(msg);
}

bool outputHandler::trySend(Message& msg) {
  std::shared_lock<std::shared_mutex> rl(closed.lck);
  if (closed.isClosed) return false;
  std::unique_lock<std::mutex> sl(sendLck, std::try_to_lock);
  if (!sl.owns_lock() || !conn.transport->Writable()) return false;
  return !conn.transport->SendMessage(msg);
}

void outputHandler::close() {
  std::unique_lock<std::shared_mutex> lk(closed.lck);
  closed.isClosed = true;
}

Err connImpl::sendMessageAndIfClosed(Message& msg, const std::function<void()>& ifClosed) {
  Err err = outHandler.sendAndIfClosed(msg, ifClosed);
  calls.handleSendError(msg, err);
  // A method call that expects a reply keeps its serial until the reply comes; nothing
  // else (a no-reply call included) will ever be answered, so its serial is free again.
  bool awaitsReply = msg.Type == TypeMethodCall && !(msg.Flags & FlagNoReplyExpected);
  if (err || !awaitsReply) serialGen->RetireSerial(msg.Serial());
  return err;
}

namespace {
// The text of the Failed error that stands in for a reply that could not be sent; it
// must be sendable itself.
std::string unsentText(const Message& msg, const Err& err) {
  std::string why = err.message();
  if (textProblem(why)) why = "it is not a valid message";
  return (msg.Type == TypeError ? "error reply not sent: " : "reply not sent: ") + why;
}
}  // namespace

Err connImpl::sendMessage(Message& msg) {
  bool closed = false;
  Err err = sendMessageAndIfClosed(msg, [&] { closed = true; });
  if (closed) return ErrClosed();
  if (!err || (msg.Type != TypeMethodReply && msg.Type != TypeError)) return err;
  // The caller still gets an answer: Failed, saying what was wrong. Should that fail as
  // well (a destination that is no bus name), nothing more is tried.
  const std::optional<uint32_t> replySerial = msg.Headers.number(FieldReplySerial);
  if (!replySerial) return err;
  Message failed;
  failed.Type = TypeError;
  failed.SetSerial(serialGen->GetSerial());
  if (auto dest = msg.Headers.text(FieldDestination)) setHeaderText(failed, FieldDestination, *dest);
  setHeaderText(failed, FieldErrorName, std::string(kErrorFailed));
  setHeaderUint32(failed, FieldReplySerial, *replySerial);
  setHeaderSignature(failed, Signature::Unchecked("s"));
  failed.Body.push_back(toValue(unsentText(msg, err)));
  (void)sendMessageAndIfClosed(failed, nullptr);  // the error to report is the reply's own
  return err;
}

std::shared_ptr<Call> connImpl::Send(Message& msg, CallQueue ch) {
  return SendWithContext(Context::Background(), msg, std::move(ch));
}

std::shared_ptr<Call> connImpl::SendWithContext(const Context& ctx, Message& msg, CallQueue ch) {
  if (!ctx) fatal("nil context");
  auto [child, cancelFn] = WithCancel(ctx);
  auto cancel = cancelFn;  // a plain variable, for the lambdas below
  msg.SetSerial(serialGen->GetSerial());
  auto call = std::make_shared<dbus1::Call>();

  if (msg.Type == TypeMethodCall && !(msg.Flags & FlagNoReplyExpected)) {
    if (!ch)
      ch = CallQueue(5);
    else if (ch.capacity() == 0)
      fatal("dbus: unbuffered channel passed to (*Conn).Send");
    call->Destination = headerText(msg, FieldDestination);
    call->Path = headerPath(msg, FieldPath);
    call->Method = headerText(msg, FieldInterface) + "." + headerText(msg, FieldMember);
    call->Args = msg.Body;
    call->Done = ch;
    call->ctx = child;
    call->ctxCanceler = cancel;
    uint32_t serial = msg.Serial();
    calls.track(serial, call, ctx != Context::Background());
    // The watcher: when the context ends first, the call fails with its reason. Completion
    // ends the context too, and then there is nothing left to do.
    std::weak_ptr<connImpl> weak = self();
    child.AfterDone([weak, serial](const dbus1::Err& why) {
      if (auto c = weak.lock()) c->calls.fail(serial, why);
    });
    // A failed send ends the call with its error (handleSendError).
    (void)sendMessageAndIfClosed(msg, [&] {
      calls.handleSendError(msg, ErrClosed());
      cancel();
    });
    needReading();
  } else {
    cancel();
    Err err = sendMessageAndIfClosed(msg, [&] {
      call = std::make_shared<dbus1::Call>();
      call->Err = ErrClosed();
    });
    if (err) call->Err = err;
  }
  return call;
}

Err connImpl::sendReply(const std::string& dest, uint32_t serial, const Value::List& values) {
  Message msg;
  msg.Type = TypeMethodReply;
  msg.SetSerial(serialGen->GetSerial());
  if (!dest.empty()) setHeaderText(msg, FieldDestination, dest);
  setHeaderUint32(msg, FieldReplySerial, serial);
  if (!values.empty()) {
    auto [sig, err] = SignatureOfValues(values);
    if (err) {
      serialGen->RetireSerial(msg.Serial());
      (void)sendError(err, kErrorFailed, dest, serial);  // the caller is answered; the reply's error is the one to report
      return err;
    }
    setHeaderSignature(msg, sig);
  }
  msg.Body = values;
  return sendMessage(msg);
}

Message connImpl::errorReply(const dbus1::Err& err, std::string_view nameless, const std::string& dest, uint32_t serial) {
  const Err named = BusErrorOf(err, nameless);
  const BusError& e = *named.as<BusError>();
  Message msg;
  msg.Type = TypeError;
  msg.SetSerial(serialGen->GetSerial());
  if (!dest.empty()) setHeaderText(msg, FieldDestination, dest);
  setHeaderText(msg, FieldErrorName, e.Name);
  setHeaderUint32(msg, FieldReplySerial, serial);
  if (!e.Body.empty()) {
    auto [sig, sigErr] = SignatureOfValues(e.Body);
    if (sigErr) return msg;  // a body that cannot be sent: the error still goes out, by name alone
    setHeaderSignature(msg, sig);
  }
  msg.Body = e.Body;
  return msg;
}

Err connImpl::sendError(const dbus1::Err& err, std::string_view nameless, const std::string& dest, uint32_t serial) {
  Message msg = errorReply(err, nameless, dest, serial);
  return sendMessage(msg);
}

Err connImpl::Reply(const Message& call, const Value::List& values) {
  if (call.Flags & FlagNoReplyExpected) return {};
  return sendReply(std::string(call.Headers.text(FieldSender).value_or("")), call.Serial(), values);
}

Err connImpl::ReplyError(const Message& call, const Err& err) {
  if (call.Flags & FlagNoReplyExpected) return {};
  return sendError(err, kErrorFailed, std::string(call.Headers.text(FieldSender).value_or("")), call.Serial());
}

}  // namespace dbus1
