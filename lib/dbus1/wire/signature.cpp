/*
 * Derives D-Bus signatures from types and values, checks signature texts and turns a text back
 * into a type. validSingle() is the core: it consumes one complete type and hands back the
 * remaining text. CheckSignature() repeats it until nothing is left, Single() demands that nothing
 * is left after one call, and typeFor() runs it before building a type without further checks.
 * Signatures taken from types skip this parse.
 */
#include "dbus1/wire/signature.h"

#include "dbus1/wire/quote.h"

namespace dbus1 {

std::string SignatureError::message() const {
  return "dbus: invalid signature: " + quote(Sig) + " (" + Reason + ")";
}

std::string InvalidTypeError::message() const { return "dbus: invalid type " + Type_->name(); }

Err typeSignatureError(const Type* t) {
  // A null type stands for an empty value and is reported as the any type.
  if (!t) return Err::make<InvalidTypeError>(Type::any());
  // The type reported is the one at fault, which may lie deeper: for a list of map[bool]string it
  // is the map.
  if (t->invalid()) return Err::make<InvalidTypeError>(t->invalid());
  return {};
}

std::pair<Signature, Err> SignatureOfType(const Type* t) {
  if (Err e = typeSignatureError(t)) return {Signature(), e};
  return {Signature::Unchecked(t->signature()), Err()};
}

// Joins the signatures in order, so an int32 and a string give "is", and no values give an empty
// signature. The first value without a usable type ends the walk, and the text gathered so far is
// dropped.
std::pair<Signature, Err> SignatureOfValues(const Value* values, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const Type* t = values[i].empty() ? nullptr : values[i].type();
    // Tested here first: the error, made out of line, is for the rare type without one.
    if (!t || t->invalid()) [[unlikely]] return {Signature(), typeSignatureError(t)};
    s += t->signature();
  }
  return {Signature::Unchecked(std::move(s)), Err()};
}

bool Signature::Single() const {
  std::string_view rest;
  // rest is also empty after a failed parse, so the error has to be tested as well.
  return !str_.empty() && !validSingle(str_, 0, rest) && rest.empty();
}

// Returns the index of the bracket that closes the one at text[0], or -1. Callers make sure that
// text starts with left; otherwise the count is still zero after an ordinary first character and 0
// is returned.
int findMatching(std::string_view text, char left, char right) {
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == left) {
      ++count;
    } else if (text[i] == right) {
      --count;
    }
    if (count == 0) return static_cast<int>(i);
  }
  return -1;
}

namespace {

bool singleCode(char c) {
  switch (c) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x':
    case 't': case 'd': case 's': case 'g': case 'o': case 'v': case 'h':
      return true;
    default:
      return false;
  }
}

Err sigErr(std::string_view text, const char* reason) {
  return Err::make<SignatureError>(std::string(text), reason);
}

}  // namespace

Err validSingle(std::string_view text, int depth, std::string_view& rest) {
  rest = {};
  if (text.empty()) return sigErr(text, "empty signature");
  // Arrays, dicts and structs all add one to depth, so this also bounds the recursion on long runs
  // such as "aaaa".
  if (depth > kMaxSignatureDepth) return sigErr(text, "container nesting too deep");
  char c = text[0];
  if (singleCode(c)) {
    rest = text.substr(1);
    return {};
  }
  if (c == 'a' && text.size() > 1 && text[1] == '{') {
    int close = findMatching(text.substr(1), '{', '}');
    if (close < 0) return sigErr(text, "unmatched '{'");
    // close counts from the '{', one past the start of text. For "a{sv}i" it is 3, so inner is
    // "sv" and the rest, from index 5, is "i".
    std::string_view inner = text.substr(2, static_cast<size_t>(close) - 1);
    std::string_view r;
    // The key is one character only, so a container key such as "(" fails in its own parse. An
    // empty dict "a{}" fails here as an empty signature.
    if (Err e = validSingle(inner.substr(0, inner.empty() ? 0 : 1), depth + 1, r)) return e;
    if (Err e = validSingle(inner.substr(inner.empty() ? 0 : 1), depth + 1, r)) return e;
    if (!r.empty()) return sigErr(inner, "too many types in dict");
    rest = text.substr(static_cast<size_t>(close) + 2);
    return {};
  }
  if (c == 'a') {
    return validSingle(text.substr(1), depth + 1, rest);
  }
  if (c == '(') {
    int close = findMatching(text, '(', ')');
    if (close < 0) return sigErr(text, "unmatched ')'");
    std::string_view inner = text.substr(1, static_cast<size_t>(close) - 1);
    // Fields are consumed one after another, each call leaving the next field at the front of r.
    while (!inner.empty()) {
      std::string_view r;
      if (Err e = validSingle(inner, depth + 1, r)) return e;
      inner = r;
    }
    rest = text.substr(static_cast<size_t>(close) + 1);
    return {};
  }
  return sigErr(text, "invalid type character");
}

Err CheckSignature(std::string_view text) {
  if (text.size() > kMaxSignatureLength) return sigErr(text, "too long");
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view r;
    if (Err e = validSingle(rest, 0, r)) return e;
    rest = r;
  }
  return {};
}

std::pair<Signature, Err> ParseSignature(std::string_view text) {
  // Empty text is a valid signature that describes no values.
  if (text.empty()) return {};
  if (Err e = CheckSignature(text)) return {Signature(), e};
  return {Signature::Unchecked(std::string(text)), Err()};
}

const Type* sigToType(char code) {
  switch (code) {
    case 'y': return Type::basic(Kind::Uint8);
    case 'b': return Type::basic(Kind::Bool);
    case 'n': return Type::basic(Kind::Int16);
    case 'q': return Type::basic(Kind::Uint16);
    case 'i': return Type::basic(Kind::Int32);
    case 'u': return Type::basic(Kind::Uint32);
    case 'x': return Type::basic(Kind::Int64);
    case 't': return Type::basic(Kind::Uint64);
    case 'd': return Type::basic(Kind::Float64);
    case 's': return types::string();
    case 'g': return types::signature();
    case 'o': return types::objectPath();
    case 'v': return types::variant();
    case 'h': return types::unixFDIndex();
    default: return nullptr;
  }
}

namespace {

// typeFor on a text whose first complete type is already known to be valid.
const Type* typeForValid(std::string_view text) {
  if (const Type* t = sigToType(text[0])) return t;
  // Field types are not kept: any struct becomes a list of any values, the form from which
  // store.cpp fills records.
  if (text[0] == '(') return types::anyList();
  if (text.size() > 1 && text[1] == '{') {
    const Type* key = sigToType(text[2]);
    // For "a{sa{sv}}" the last '}' is at 8, which gives "a{sv}". If more types follow, value may
    // run on too far, which does no harm because only its first type is read.
    std::string_view value = text.substr(3, text.rfind('}') - 3);
    return Type::mapOf(key, typeForValid(value));
  }
  return Type::listOf(typeForValid(text.substr(1)));
}

}  // namespace

// Only the first complete type counts; text after it is ignored, so "si" gives the string type.
std::pair<const Type*, Err> typeFor(std::string_view text) {
  std::string_view rest;
  if (Err e = validSingle(text, 0, rest)) return {nullptr, e};
  return {typeForValid(text), Err()};
}

}  // namespace dbus1
