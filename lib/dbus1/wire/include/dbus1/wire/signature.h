// Type signatures: deriving them from types and values, and validating signature texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/type.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

// A signature text that failed validation: the text examined when the fault was found and
// one of the reasons "empty signature", "container nesting too deep", "unmatched '{'",
// "too many types in dict", "unmatched ')'", "invalid type character", "too long".
class SignatureError : public ErrorInfo {
 public:
  SignatureError(std::string sig, std::string reason) : Sig(std::move(sig)), Reason(std::move(reason)) {}
  std::string message() const override;
  std::string Sig;
  std::string Reason;
};

// A type with no D-Bus signature (or a map whose key kind is not allowed).
class InvalidTypeError : public ErrorInfo {
 public:
  explicit InvalidTypeError(const Type* type) : Type_(type) {}
  std::string message() const override;
  const Type* type() const { return Type_; }

 private:
  const Type* Type_;
};

// The signature of a type, or InvalidTypeError for a type without one (the type inside it
// that has none).
[[nodiscard]] std::pair<Signature, Err> SignatureOfType(const Type* t);
// The concatenated signatures of the values' own types, or InvalidTypeError for the first
// value without a signature (an empty Value included).
[[nodiscard]] std::pair<Signature, Err> SignatureOfValues(const Value* values, size_t n);
[[nodiscard]] inline std::pair<Signature, Err> SignatureOfValues(const Value::List& values) {
  return SignatureOfValues(values.data(), values.size());
}
// The type a value is taken by: its own type; a Value by the type it holds (null for an
// empty Value).
template <class T>
const Type* ownTypeOf(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return x.empty() ? nullptr : x.type();
  } else {
    (void)x;
    return typeOf<T>();
  }
}
// The error for a value of type `t` (null: an empty Value) that has no signature, or none.
Err typeSignatureError(const Type* t);
// The concatenated signatures of the arguments' own types, as SignatureOfValues.
template <class... T>
[[nodiscard]] std::pair<Signature, Err> SignatureOf(const T&... values) {
  std::string s;
  Err err;
  [[maybe_unused]] auto add = [&](const Type* t) {  // unused for no values
    if (err) return;
    err = typeSignatureError(t);
    if (!err) s += t->signature();
  };
  (add(ownTypeOf(values)), ...);
  if (err) return {Signature(), err};
  return {Signature::Unchecked(std::move(s)), Err()};
}

// Validates a complete signature (any number of complete types, at most 255 bytes).
[[nodiscard]] std::pair<Signature, Err> ParseSignature(std::string_view text);
// The same check without making the Signature: the error, or none.
Err CheckSignature(std::string_view text);

// Reads one complete type from the front of `text` at container depth `depth`. On success
// the error is empty and `rest` is the unread remainder; on failure `rest` is empty.
Err validSingle(std::string_view text, int depth, std::string_view& rest);

// The byte position at which the count of `left` minus `right` characters first returns to
// zero, scanning from the first character; -1 if it never does.
int findMatching(std::string_view text, char left, char right);

// The type the decoder produces for the first complete type of `text`, or SignatureError
// when the text does not start with a valid type.
[[nodiscard]] std::pair<const Type*, Err> typeFor(std::string_view text);

// The decoder's type for each single-character code, or null.
const Type* sigToType(char code);

// Limits of this implementation.
constexpr size_t kMaxSignatureLength = 255;
constexpr int kMaxSignatureDepth = 64;

}  // namespace dbus1
