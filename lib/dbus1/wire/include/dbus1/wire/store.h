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

#include "dbus1/base/err.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/type.h"
#include "dbus1/wire/value.h"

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

// Whether storing a value into a slot of its own type `t` gives the value itself, so that
// Store may fill the variable straight from the source: the scalar, text and record
// types, and lists whose elements are copied unchanged. Maps (which merge into the
// destination), variants, references and fixed arrays go through the storing steps.
bool storesAsIs(const Type* t);

namespace detail {
// Whether `dest` takes `src` as is: a list destination longer than its source is refused
// by the storing steps, so that case takes them.
template <class T>
bool fitsAsIs(const T&, const Value&) {
  return true;
}
template <class T>
bool fitsAsIs(const std::vector<T>& dest, const Value& src) {
  return dest.size() <= src.size();
}
}  // namespace detail

template <class... D>
Err Store(const Value::List& src, D&... dests) {
  if (src.size() != sizeof...(D)) return storeLengthMismatch();
  Err err;
  size_t i = 0;
  auto one = [&](auto& dest) {
    if (err) return;
    using T = std::remove_reference_t<decltype(dest)>;
    const Value& s = src[i++];
    static const bool asIs = storesAsIs(typeOf<T>());
    if (asIs && s.type() == typeOf<T>() && detail::fitsAsIs(dest, s)) {
      fromValue(s, dest);  // what the steps below would give, without the copies
      return;
    }
    Value slot = toValue(dest);
    err = storeValue(typeOf<T>(), slot, s);
    if (!err) fromValue(slot, dest);
  };
  (one(dests), ...);
  (void)one;  // no destinations at all
  return err;
}

}  // namespace dbus1
