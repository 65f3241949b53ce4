// Answering one incoming method call through the connection's handler.
#include "conn_impl.h"
#include "dbus1/export/default_handler.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/signature.h"
#include "machine_id.h"

namespace dbus1 {

std::pair<Value::List, Err> connImpl::decodeArguments(Method& m, const std::string& sender, const Message& msg) {
  size_t n = m.NumArguments();
  Value::List args(n);  // sized once: dests point into it
  std::vector<StoreDest> dests;
  for (size_t i = 0; i < n; ++i) {
    Value a = m.ArgumentValue(i);
    const Type* t = a.empty() ? Type::any() : a.type();
    if (t == types::sender()) {
      args[i] = toValue(Sender(sender));
    } else if (t == types::message()) {
      args[i] = toValue(msg);
    } else {
      args[i] = std::move(a);
      dests.push_back({t, &args[i]});
    }
  }
  if (dests.size() != msg.Body.size()) return {{}, ErrMsgInvalidArg()};
  if (StoreValues(msg.Body, dests)) return {{}, ErrMsgInvalidArg()};
  return {std::move(args), {}};
}

void connImpl::handleCall(const Message& msg) {
  std::string member = headerText(msg, FieldMember);
  ObjectPath path = headerPath(msg, FieldPath);
  std::string iface = headerText(msg, FieldInterface);
  bool hasSender = msg.Headers.has(FieldSender);
  std::string sender = headerText(msg, FieldSender);
  uint32_t serial = msg.Serial();

  // The library's own errors are all named but a body that has no signature (Failed); a
  // method's error without a name goes out as com.tarnex.DBus.Error.Unnamed.
  auto fail = [&](const Err& e, std::string_view nameless = kErrorFailed) {
    (void)sendError(e, nameless, sender, serial);  // nobody to tell: the caller's answer is lost with the connection
  };
  auto reply = [&](Value::List results, FDSetPtr fds = nullptr) {
    Message out;
    out.Type = TypeMethodReply;
    if (hasSender) setHeaderText(out, FieldDestination, sender);
    setHeaderUint32(out, FieldReplySerial, serial);
    auto [sig, err] = SignatureOfValues(results);
    if (err) return fail(err);
    setHeaderSignature(out, sig);
    out.Body = std::move(results);
    out.FDs = std::move(fds);  // closed once the reply has been sent
    out.SetSerial(serialGen->GetSerial());
    (void)sendMessage(out);  // nobody to tell: an unsendable reply was answered with Failed
  };

  // The peer interface is answered on every path, whatever is exported, and always.
  if (iface == "org.freedesktop.DBus.Peer") {
    if (member == "Ping") return reply({});
    // The machine's id, as dbus-daemon answers it; the bus address's GUID only on a
    // machine that has none.
    if (member == "GetMachineId") return reply({toValue(MachineID().empty() ? uuid : MachineID())});
    return fail(ErrMsgUnknownMethod());
  }

  auto [obj, found] = handler->LookupObject(path);
  if (!found || !obj) return fail(ErrMsgUnknownInterface());
  auto [intf, ifound] = obj->LookupInterface(iface);
  if (!ifound || !intf) return fail(ErrMsgUnknownInterface());
  auto [method, mfound] = intf->LookupMethod(member);
  if (!mfound || !method) return fail(ErrMsgUnknownMethod());

  std::pair<Value::List, Err> args;
  if (auto dec = std::dynamic_pointer_cast<ArgumentDecoder>(method))
    args = dec->DecodeArguments(*this, sender, msg, msg.Body);
  else
    args = decodeArguments(*method, sender, msg);
  if (args.second) return fail(args.second, kErrorUnnamed);

  auto [results, err] = method->Answer(args.first);
  if (err) return fail(err, kErrorUnnamed);
  if (msg.Flags & FlagNoReplyExpected) return;
  reply(std::move(results.values), std::move(results.fds));
}

}  // namespace dbus1
