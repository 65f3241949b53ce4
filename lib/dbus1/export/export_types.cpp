// The injected parameter types and the message as a value.
#include "dbus1/export/export.h"

namespace dbus1 {

namespace types {

// Declared once, on the first call; later calls return the same pointer.
const Type* sender() {
  static const Type* t = Type::declare("dbus.Sender", Kind::String);
  return t;
}

// The order of these fields is a contract: the two conversions below build and read the list by
// position, from Type at 0 to Serial at 4. Change all three together.
const Type* message() {
  static const Type* t = Type::record("dbus.Message", {
                                                          {"Type", true, typeOf<uint8_t>(), ""},
                                                          {"Flags", true, typeOf<uint8_t>(), ""},
                                                          {"Headers", true, typeOf<std::map<uint8_t, Variant>>(), ""},
                                                          {"Body", true, anyList(), ""},
                                                          {"Serial", true, typeOf<uint32_t>(), ""},
                                                      });
  return t;
}

}  // namespace types

// Header codes become dictionary keys and the body is copied in as a list, so the message itself
// stays unchanged.
Value Traits<Message>::to(const Message& m) {
  Value::Entries headers;
  headers.reserve(m.Headers.size());
  for (const auto& [code, v] : m.Headers.items()) headers.push_back(Entry{toValue(code), toValue(v)});
  return Value(type(), Value::List{
                           toValue(m.Type),
                           toValue(m.Flags),
                           Value(typeOf<std::map<uint8_t, Variant>>(), std::move(headers)),
                           Value(types::anyList(), m.Body),
                           toValue(m.Serial()),
                       });
}

// Reads the fields back by position. A list that is too short makes at() throw, and during
// argument conversion exportedMethod answers such an exception with InvalidArgs.
void Traits<Message>::from(const Value& v, Message& m) {
  const Value::List& f = v.list();
  // Clears the target first, so that headers it held before do not mix with the new ones.
  m = Message();
  m.Type = static_cast<uint8_t>(f.at(0).uint64());
  m.Flags = static_cast<uint8_t>(f.at(1).uint64());
  for (const Entry& e : f.at(2).entries()) m.Headers.set(static_cast<uint8_t>(e.key.uint64()), e.value.variant());
  m.Body = f.at(3).list();
  m.SetSerial(static_cast<uint32_t>(f.at(4).uint64()));
}

}  // namespace dbus1
