// Answering one incoming method call through the connection's handler.
#include "dbus1/conn.h"
#include "dbus1/default_handler.h"
#include "dbus1/headers.h"
#include "dbus1/signature.h"

namespace dbus1 {

namespace {

// The standard argument decoding: the body stored into values of the parameter types.
std::pair<Value::List, Err> decodeByTypes(Method& m, const Value::List& body) {
  // Asks the method for one sample value per parameter and lets StoreValues fill these in place. A
  // wrong count and a failed store both give the same InvalidArgs error.
  size_t n = m.NumArguments();
  if (body.size() != n) return {{}, ErrMsgInvalidArg()};
  std::vector<Value> slots;
  std::vector<StoreDest> dests;
  slots.reserve(n);
  for (size_t i = 0; i < n; ++i) slots.push_back(m.ArgumentValue(i));
  // A second loop, because dests keeps pointers into slots, which must have stopped growing by
  // then. A slot without a value has no type to offer, so it is declared as any.
  for (size_t i = 0; i < n; ++i) dests.push_back({slots[i].empty() ? Type::any() : slots[i].type(), &slots[i]});
  if (StoreValues(body, dests)) return {{}, ErrMsgInvalidArg()};
  return {std::move(slots), {}};
}

}  // namespace

void Conn::handleCall(const Message& msg) {
  std::string member = headerText(msg, FieldMember);
  ObjectPath path = headerPath(msg, FieldPath);
  std::string iface = headerText(msg, FieldInterface);
  bool hasSender = msg.Headers.has(FieldSender);
  std::string sender = headerText(msg, FieldSender);
  uint32_t serial = msg.Serial();

  auto fail = [&](const Err& e) { sendError(e, sender, serial); };

  Value::List results;
  // Peer calls are answered here without asking the handler, so they work for any path. Ping has
  // an empty branch because its reply carries no values.
  if (iface == "org.freedesktop.DBus.Peer") {
    if (member == "Ping") {
    } else if (member == "GetMachineId") {
      results.push_back(toValue(uuid));
    } else {
      return fail(ErrMsgUnknownMethod());
    }
  } else {
    auto [obj, found] = handler->LookupObject(path);
    if (!found || !obj) return fail(ErrMsgUnknownInterface());
    auto [intf, ifound] = obj->LookupInterface(iface);
    if (!ifound || !intf) return fail(ErrMsgUnknownInterface());
    auto [method, mfound] = intf->LookupMethod(member);
    if (!mfound || !method) return fail(ErrMsgUnknownMethod());
    std::pair<Value::List, Err> args;
    // A method that is also an ArgumentDecoder turns the body into arguments itself; the others
    // get the standard decoding.
    if (auto dec = std::dynamic_pointer_cast<ArgumentDecoder>(method))
      args = dec->DecodeArguments(*this, sender, msg, msg.Body);
    else
      args = decodeByTypes(*method, msg.Body);
    if (args.second) return fail(args.second);
    auto [out, err] = method->Call(args.first);
    if (err) return fail(err);
    results = std::move(out);
  }

  // Tested after the call, since the method must still run when the caller wants no reply.
  if (msg.Flags & FlagNoReplyExpected) return;
  Message reply;
  reply.Type = TypeMethodReply;
  reply.SetSerial(serialGen->GetSerial());
  if (hasSender) setHeaderText(reply, FieldDestination, sender);
  setHeaderUint32(reply, FieldReplySerial, serial);
  try {
    // The signature is taken before the results are moved into the body. If it throws, the serial
    // already drawn is retired, because this reply is never sent.
    setHeaderSignature(reply, SignatureOfValues(results));
  } catch (const Err& e) {
    serialGen->RetireSerial(reply.Serial());
    return fail(e);
  }
  reply.Body = std::move(results);
  sendMessage(reply);
}

}  // namespace dbus1
