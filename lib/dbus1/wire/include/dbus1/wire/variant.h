// Building variants from values.
#pragma once

#include <string>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

// A Variant of the value with the signature of the value's own type.
// Throws Err(InvalidTypeError) for a value without a signature (an empty Value included).
Variant MakeVariant(const Value& v);

template <class T>
Variant MakeVariantOf(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return MakeVariant(x);
  } else {
    return Variant(SignatureOfType(typeOf<T>()), toValue(x));
  }
}
// Texts and paths that are going away are moved into the variant, not copied.
inline Variant MakeVariantOf(std::string&& x) {
  return Variant(Signature::Unchecked("s"), Value(types::string(), std::move(x)));
}
inline Variant MakeVariantOf(ObjectPath&& x) {
  return Variant(Signature::Unchecked("o"), Value(types::objectPath(), std::move(x).TakeString()));
}

// The text of a float64 in variant texts: the shortest decimal that reads back to the same
// value, plain for decimal exponents -4 to 5, else like 1e+06 or 1.5e-05; NaN, +Inf, -Inf.
std::string formatFloat(double x);

// The text form MakeVariant(v).String() gives, also for a value whose type has no
// signature of its own but does have a wire form (a decoded dictionary with boolean or
// signature keys: "@a{bs} {}"); "INVALID" in quotes for a value with neither.
std::string ValueText(const Value& v);

// The held value of a Variant, or the value itself when it is not a Variant.
const Value& getVariantValue(const Value& v);

}  // namespace dbus1
