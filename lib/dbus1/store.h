// Storing values (decoded message bodies above all) into program variables.
//
//   Store(src, a, b, ...)   stores src[0] into a, src[1] into b, ...; returns the first error
//
// Conversions follow convert.h. Lists, maps and structures are stored element by element:
// a structure (a list of any-values) fills a record's contributing fields, variants inside
// typed lists and maps are unwrapped for typed destinations, a list destination shorter than
// its source is replaced and a longer one is refused, map entries already present stay.
// The errors are plain errors whose texts begin "dbus.Store: ". Destinations before a failing
// one keep what was stored; the failing one and the rest are left untouched.
#pragma once

#include <span>

#include "dbus1/bridge.h"
#include "dbus1/err.h"
#include "dbus1/type.h"
#include "dbus1/value.h"

namespace dbus1 {

// Stores `src`, taken by its own type, into `slot`: a value shaped like `destType` as
// toValue makes it from a variable (so the variable's map entries and list length count).
// For the any-value the slot simply holds the dynamic value. On failure the slot may hold
// part of the source.
Err storeValue(const Type* destType, Value& slot, const Value& src);

// One destination of the dynamic form of Store.
struct StoreDest {
  const Type* type;
  Value* slot;
};
// Store over descriptors: src[i] into dests[i] for every i.
Err StoreValues(const Value::List& src, std::span<const StoreDest> dests);

// The two tests the storing steps decide by (references in `dest` are followed).
// kindsAreCompatible: dest is Variant or the any-value, or both have the same kind.
bool kindsAreCompatible(const Type* dest, const Type* src);
// isConvertibleTo: whether a list or map element of type `src` can be stored into `dest`.
bool isConvertibleTo(const Type* dest, const Type* src);

Err storeLengthMismatch();

template <class... D>
Err Store(const Value::List& src, D&... dests) {
  if (src.size() != sizeof...(D)) return storeLengthMismatch();
  Err err;
  size_t i = 0;
  auto one = [&](auto& dest) {
    if (err) return;
    using T = std::remove_reference_t<decltype(dest)>;
    Value slot = toValue(dest);
    err = storeValue(typeOf<T>(), slot, src[i++]);
    if (!err) fromValue(slot, dest);
  };
  (one(dests), ...);
  (void)one;  // no destinations at all
  return err;
}

}  // namespace dbus1
