// Building variants from values.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

// Aborts: a C++ type given to MakeVariantOf has no signature.
[[noreturn]] void fatalNoSignature(const Type* t);

// A Variant of the value with the signature of the value's own type, or
// InvalidTypeError for a value without a signature (an empty Value included).
[[nodiscard]] std::pair<Variant, Err> MakeVariant(const Value& v);

// A Variant of a C++ value. Its type is fixed by the program, so a type without a
// signature (int8_t, float, a map with such keys) is a fault of the program: fatal.
// A Value goes through MakeVariant.
template <class T>
Variant MakeVariantOf(const T& x) {
  static_assert(!std::is_same_v<T, Value>, "a Value may have no signature: use MakeVariant");
  const Type* t = typeOf<T>();
  if (t->invalid()) fatalNoSignature(t);
  return Variant(Signature::Unchecked(t->signature()), toValue(x));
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
