#include "dbus1/wire/variant.h"

namespace dbus1 {

Variant MakeVariant(const Value& v) {
  if (v.empty()) throw Err::make<InvalidTypeError>(Type::any());
  return Variant(SignatureOfType(v.type()), v);
}

const Value& getVariantValue(const Value& v) {
  if (!v.empty() && v.type() == types::variant()) return v.variant().value();
  return v;
}

}  // namespace dbus1
