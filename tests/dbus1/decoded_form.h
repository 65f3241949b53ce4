// The value the decoder gives back for a value the encoder writes: records become lists
// of any-values, any-values become variants, machine words and descriptors their 32-bit
// wire types, fixed byte arrays packed byte lists.
#pragma once

#include <string>

#include "dbus1/wire/signature.h"
#include "dbus1/wire/value.h"
#include "dbus1/wire/variant.h"

namespace dbus1::testing {

inline Value decodedForm(const Value& v, const Type* slot) {
  while (slot->kind() == Kind::Ref) slot = slot->elem();
  if (slot->kind() == Kind::Any) {
    return Value(types::variant(), Variant(Signature::Unchecked(v.type()->signature()), decodedForm(v, v.type())));
  }
  const Type* t = v.type();
  while (t->kind() == Kind::Ref) t = t->elem();
  const Type* dt = typeFor(t->signature()).first;  // the value is one the encoder writes
  switch (t->kind()) {
    case Kind::Int:
    case Kind::Int32: {  // UnixFD comes back as UnixFDIndex
      const auto bits = static_cast<uint32_t>(v.int64());
      if (dt->kind() == Kind::Uint32) return Value(dt, uint64_t{bits});
      return Value(dt, int64_t{static_cast<int32_t>(bits)});
    }
    case Kind::Uint:
    case Kind::Uint32: return Value(dt, uint64_t{static_cast<uint32_t>(v.uint64())});
    case Kind::List:
    case Kind::Array: {
      if (Value::isBytes(t)) return Value(dt, v.bytes());
      if (t->elem()->kind() == Kind::Uint8) {
        std::string bytes;
        for (const Value& e : v.list()) bytes.push_back(static_cast<char>(e.uint64()));
        return Value(dt, std::move(bytes));
      }
      Value::List out;
      for (const Value& e : v.list()) out.push_back(decodedForm(e, t->elem()));
      return Value(dt, std::move(out));
    }
    case Kind::Map: {
      Value::Entries out;
      for (const Entry& e : v.entries()) {
        out.push_back(Entry{decodedForm(e.key, t->key()), decodedForm(e.value, t->elem())});
      }
      return Value(dt, std::move(out));
    }
    case Kind::Struct:
      switch (t->special()) {
        case Type::Special::Signature: return v;
        case Type::Special::Variant: {
          const Value& held = v.variant().value();
          return Value(dt, Variant(v.variant().signature(), decodedForm(held, held.type())));
        }
        default: {
          Value::List out;
          for (size_t i = 0; i < t->dbusFields().size(); ++i) {
            out.push_back(decodedForm(v.list()[i], t->fields()[t->dbusFields()[i]].type));
          }
          return Value(dt, std::move(out));
        }
      }
    default:
      return Value(dt, v.payload());
  }
}

inline Value decodedForm(const Value& v) { return decodedForm(v, v.type()); }

}  // namespace dbus1::testing
