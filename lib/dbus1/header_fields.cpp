/*
 * Decodes the header array on its own and scans its records for the announced descriptor count.
 */
#include "dbus1/header_fields.h"

#include "dbus1/decoder.h"
#include "dbus1/message.h"

namespace dbus1 {

std::pair<uint32_t, Err> announcedUnixFDs(std::string_view fields, ByteOrder order) {
  decoder d(fields, order, 12);
  auto [vals, err] = d.Decode("a(yv)");
  if (err) return {0, err};
  uint32_t count = 0;
  for (const Value& rec : vals.at(0).list()) {
    const Value::List& f = rec.list();
    if (f.size() != 2 || f[0].uint64() != FieldUnixFDs) continue;
    const Value& v = f[1].variant().value();
    // A later entry replaces an earlier count, even with 0 when its value has another type.
    count = !v.empty() && v.type() == Type::basic(Kind::Uint32) ? static_cast<uint32_t>(v.uint64()) : 0;
  }
  return {count, {}};
}

}  // namespace dbus1
