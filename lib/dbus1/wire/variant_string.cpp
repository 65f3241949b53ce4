// The text form of a Variant: the held value, prefixed by "@<sig> " when the text alone
// does not tell its type.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbus1/base/immortal.h"
#include "dbus1/wire/quote.h"
#include "dbus1/wire/value.h"
#include "dbus1/wire/variant.h"

namespace dbus1 {

namespace {

struct Text {
  std::string text;
  bool unambiguous;
};

Text invalid() { return {"\"INVALID\"", true}; }

// The signature a value would get from MakeVariant, or "" when it has none.
const std::string& ownSignature(const Value& v) {
  static const immortal<std::string> none;
  if (v.empty() || v.type()->invalid()) return *none;
  return v.type()->signature();
}

Text format(std::string_view sig, const Value& v);

// Formats a value as MakeVariant of itself would.
Text formatOwn(const Value& v) { return format(ownSignature(v), v); }

// Decimal text of an integer payload, or false when the payload holds no integer.
bool integerText(const Value& v, std::string& out) {
  if (const auto* i = std::get_if<int64_t>(&v.payload())) {
    out = fmt::format("{}", *i);
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&v.payload())) {
    out = fmt::format("{}", *u);
    return true;
  }
  return false;
}

}  // namespace

// The shortest decimal that reads back to `x`: plain notation for decimal exponents -4..5,
// else mantissa, 'e', sign and at least two exponent digits.
std::string formatFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  int digits = 1;
  for (; digits < 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, x);
  std::string e = buf;
  size_t epos = e.find('e');
  int exp = std::atoi(e.c_str() + epos + 1);
  if (exp < -4 || exp >= 6) {
    std::string mantissa = e.substr(0, epos);
    return fmt::format("{}e{}{:02d}", mantissa, exp < 0 ? '-' : '+', std::abs(exp));
  }
  int decimals = std::max(digits - 1 - exp, 0);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

namespace {

Text formatList(const Value& v) {
  size_t n = v.size();
  if (n == 0) return {"[]", false};
  std::string out = "[";
  bool unambiguous = true;
  for (size_t i = 0; i < n; ++i) {
    Text t = formatOwn(v.at(i));
    if (i > 0) out += ", ";
    out += t.text;
    unambiguous = unambiguous && t.unambiguous;
  }
  out += "]";
  return {std::move(out), unambiguous};
}

Text formatMap(const Value& v) {
  const Value::Entries& entries = v.entries();
  if (entries.empty()) return {"{}", false};
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  bool unambiguous = true;
  for (const Entry& e : entries) {
    Text k = formatOwn(e.key);
    Text val = formatOwn(e.value);
    unambiguous = unambiguous && k.unambiguous && val.unambiguous;
    texts.push_back(k.text + ": " + val.text);
  }
  std::sort(texts.begin(), texts.end());
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  out += "}";
  return {std::move(out), unambiguous};
}

Text format(std::string_view sig, const Value& v) {
  if (v.empty()) return invalid();
  const Value::Payload& p = v.payload();
  std::string num;
  switch (sig.empty() ? '\0' : sig[0]) {
    case 'b':
      if (const auto* b = std::get_if<bool>(&p)) return {*b ? "true" : "false", true};
      return invalid();
    case 'i':
      if (integerText(v, num)) return {num, true};
      return invalid();
    case 'n': case 'q': case 'u': case 'x': case 't': case 'h':
      if (integerText(v, num)) return {num, false};
      return invalid();
    case 'd':
      if (const auto* d = std::get_if<double>(&p)) return {formatFloat(*d), false};
      return invalid();
    case 's':
      if (const auto* s = std::get_if<std::string>(&p)) return {quote(*s), true};
      return invalid();
    case 'o':
      if (const auto* s = std::get_if<std::string>(&p)) return {quote(*s), false};
      return invalid();
    case 'g':
      if (const auto* g = std::get_if<Signature>(&p)) return {quote(g->String()), false};
      return invalid();
    case 'v':
      if (const auto* inner = std::get_if<Variant>(&p)) {
        Text t = format(inner->signature().String(), inner->value());
        if (t.unambiguous) return {"<" + t.text + ">", true};
        return {"<@" + inner->signature().String() + " " + t.text + ">", true};
      }
      return invalid();
    case 'y':
      if (const auto* u = std::get_if<uint64_t>(&p)) return {fmt::format("0x{:x}", *u), false};
      return invalid();
    default:
      break;
  }
  switch (v.type()->kind()) {
    case Kind::Map: return formatMap(v);
    case Kind::List: case Kind::Array: return formatList(v);
    default: return invalid();
  }
}

}  // namespace

namespace {

// The signature a value of `t` has on the wire: its own, or for a container that this
// library cannot declare (a dictionary keyed by booleans or signatures, as the decoder
// makes them) the one built from its parts; "" when there is none.
std::string wireSignature(const Type* t) {
  if (!t->invalid()) return t->signature();
  auto part = [](const Type* p, std::string& out) {
    std::string s = wireSignature(p);
    out += s;
    return !s.empty();
  };
  std::string out;
  switch (t->kind()) {
    case Kind::Ref: return wireSignature(t->elem());
    case Kind::List:
    case Kind::Array: return part(t->elem(), out = "a") ? out : "";
    case Kind::Map:
      out = "a{";
      if (!part(t->key(), out) || !part(t->elem(), out)) return "";
      return out + "}";
    default: return "";
  }
}

}  // namespace

std::string ValueText(const Value& v) {
  if (v.empty()) return invalid().text;
  const std::string sig = wireSignature(v.type());
  if (sig.empty()) return invalid().text;
  Text t = format(sig, v);
  if (t.unambiguous) return t.text;
  return "@" + sig + " " + t.text;
}

std::string Variant::String() const {
  Text t = format(signature().String(), value());
  if (t.unambiguous) return t.text;
  return "@" + signature().String() + " " + t.text;
}

}  // namespace dbus1
