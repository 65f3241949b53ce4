// The text form of a message: a summary line, then one line per body value.
#include <fmt/format.h>

#include "dbus1/message.h"
#include "dbus1/variant.h"

namespace dbus1 {

std::string Message::String() const {
  // An Err tests true when it holds an error. Validation comes first because the lines below call
  // str() and uint64() on header values without checking their types.
  if (IsValid()) return "<invalid>";
  // find gives null for an absent header, so each optional part is added only when its field is
  // there.
  auto field = [&](uint8_t code) { return Headers.find(code); };
  std::string s = MessageTypeString(Type);
  if (const Variant* v = field(FieldSender)) s += " from " + v->value().str();
  if (const Variant* v = field(FieldDestination)) s += " to " + v->value().str();
  s += fmt::format(" serial {}", serial_);
  if (const Variant* v = field(FieldReplySerial)) s += fmt::format(" reply_serial {}", v->value().uint64());
  if (const Variant* v = field(FieldUnixFDs)) s += fmt::format(" unixfds {}", v->value().uint64());
  if (const Variant* v = field(FieldPath)) s += " path " + v->value().str();
  if (const Variant* v = field(FieldInterface)) s += " interface " + v->value().str();
  if (const Variant* v = field(FieldErrorName)) s += " error " + v->value().str();
  if (const Variant* v = field(FieldMember)) s += " member " + v->value().str();
  // Newlines separate lines and never end the text: two body values give summary, newline, value,
  // newline, value.
  if (!Body.empty()) s += '\n';
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) s += '\n';
    s += "  ";
    // Caught per value, so the values after a bad one are still printed.
    try {
      s += MakeVariant(Body[i]).String();
    } catch (const Err&) {
      s += "\"INVALID\"";  // a body value without a D-Bus type
    }
  }
  return s;
}

}  // namespace dbus1
