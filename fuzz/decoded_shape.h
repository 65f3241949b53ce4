// Checks that a decoded value has the shape its signature gives: the top-level type and,
// inside, every list element of the list's element type, every map key and value of the
// map's types, and every variant holding a value of the type its own signature names.
#pragma once

#include <string_view>

#include "dbus1/wire/signature.h"
#include "dbus1/wire/value.h"
#include "fuzz_check.h"

namespace zvfuzz {

inline void checkShape(const dbus1::Value& v) {
  using namespace dbus1;
  FUZZ_CHECK(!v.empty());
  const Type* t = v.type();
  if (t == types::variant()) {
    const Variant& var = v.variant();
    FUZZ_CHECK(var.signature().Single());
    FUZZ_CHECK(var.value().type() == typeFor(var.signature().String()).first);
    checkShape(var.value());
    return;
  }
  if (t == types::anyList()) {  // a structure: fields of any type
    for (const Value& f : v.list()) checkShape(f);
    return;
  }
  if (t->kind() == Kind::List) {
    if (Value::isBytes(t)) return;
    for (const Value& e : v.list()) {
      FUZZ_CHECK(e.type() == t->elem());
      checkShape(e);
    }
    return;
  }
  if (t->kind() == Kind::Map) {
    for (const Entry& e : v.entries()) {
      FUZZ_CHECK(e.key.type() == t->key());
      FUZZ_CHECK(e.value.type() == t->elem());
      checkShape(e.value);
    }
  }
}

// Each value against the complete type of the signature it was decoded for.
inline void checkShapes(const dbus1::Value::List& values, std::string_view sig) {
  size_t i = 0;
  while (!sig.empty()) {
    std::string_view rest;
    FUZZ_CHECK(!dbus1::validSingle(sig, 0, rest));
    FUZZ_CHECK(i < values.size());
    FUZZ_CHECK(values[i].type() == dbus1::typeFor(sig).first);
    checkShape(values[i]);
    ++i;
    sig = rest;
  }
  FUZZ_CHECK(i == values.size());
}

}  // namespace zvfuzz
