// The text form of a message: a summary line, then one line per body value.
#include <fmt/format.h>

#include <iterator>

#include "dbus1/wire/message.h"
#include "dbus1/wire/variant.h"

namespace dbus1 {

// A message that fails IsValid gives only "<invalid>": an Err tests true when it holds an error.
// Fields appear in the order of the calls below, not by code, and absent ones are left out.
std::string Message::String() const {
  if (IsValid()) return "<invalid>";
  std::string s = MessageTypeString(Type);
  auto text = [&](HeaderField f, const char* label) {
    if (auto t = Headers.text(f)) fmt::format_to(std::back_inserter(s), " {} {}", label, *t);
  };
  auto number = [&](HeaderField f, const char* label) {
    if (auto n = Headers.number(f)) fmt::format_to(std::back_inserter(s), " {} {}", label, *n);
  };
  text(FieldSender, "from");
  text(FieldDestination, "to");
  s += fmt::format(" serial {}", serial_);
  number(FieldReplySerial, "reply_serial");
  number(FieldUnixFDs, "unixfds");
  text(FieldPath, "path");
  text(FieldInterface, "interface");
  text(FieldErrorName, "error");
  text(FieldMember, "member");
  // Newlines only separate: none is added after the last value, and an empty body leaves just the
  // summary line.
  if (!Body.empty()) s += '\n';
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) s += '\n';
    s += "  ";
    s += ValueText(Body[i]);
  }
  return s;
}

}  // namespace dbus1
