/*
 * Wraps a value in a Variant under the signature of its type, and unwraps it again.
 */
#include "dbus1/wire/variant.h"

#include "dbus1/base/fatal.h"

namespace dbus1 {

std::pair<Variant, Err> MakeVariant(const Value& v) {
  // An empty value goes to the check as a null type; t is dereferenced only after the check
  // passes.
  const Type* t = v.empty() ? nullptr : v.type();
  if (Err e = typeSignatureError(t)) return {Variant(), e};
  return {Variant(Signature::Unchecked(t->signature()), v), Err()};
}

void fatalNoSignature(const Type* t) {
  fatal("dbus: MakeVariantOf: type " + (t->invalid() ? t->invalid() : t)->name() + " has no signature");
}

const Value& getVariantValue(const Value& v) {
  // One layer is removed: a variant inside a variant comes back still wrapped once.
  if (!v.empty() && v.type() == types::variant()) return v.variant().value();
  return v;
}

}  // namespace dbus1
