// Sending signals.
#include "conn_impl.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/names.h"
#include "dbus1/wire/signature.h"

namespace dbus1 {

// Builds a signal from a path, a dotted name and values, then sends it. The path and both halves
// of the name are checked, and the signature worked out, before a serial is taken, so a refused
// signal uses none.
Err connImpl::Emit(const ObjectPath& path, const std::string& name, const Value::List& values) {
  if (!path.IsValid()) return Err::plain("dbus: invalid object path");
  // The last dot splits the name: org.example.Foo.Changed gives interface org.example.Foo and
  // member Changed.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return Err::plain("dbus: invalid method name");
  std::string iface = name.substr(0, dot);
  std::string member = name.substr(dot + 1);
  if (!isValidMember(member)) return Err::plain("dbus: invalid method name");
  if (!isValidInterface(iface)) return Err::plain("dbus: invalid interface name");

  Message msg;
  msg.Type = TypeSignal;
  setHeaderText(msg, FieldInterface, iface);
  setHeaderText(msg, FieldMember, member);
  setHeaderPath(msg, path);
  if (!values.empty()) {
    auto [sig, err] = SignatureOfValues(values);
    if (err) return err;
    setHeaderSignature(msg, sig);
  }
  msg.Body = values;
  msg.SetSerial(serialGen->GetSerial());
  bool closed = false;
  // A closed connection comes back as no error, with only the callback run, so the flag is what
  // yields ErrClosed.
  Err err = sendMessageAndIfClosed(msg, [&] { closed = true; });
  return closed ? ErrClosed() : err;
}

}  // namespace dbus1
