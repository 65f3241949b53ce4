#include "busctl_args.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "dbus1/signature.h"

namespace zvbus {

using dbus1::Err;
using dbus1::Kind;
using dbus1::Type;
using dbus1::Value;

namespace {

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // Parses one value of the complete type at the front of `sig`.
  Value parse(std::string_view sig) {
    char c = sig[0];
    if (c == 'a' && sig[1] == '{') return parseDict(sig);
    if (c == 'a') return parseArray(sig);
    if (c == '(') return parseStruct(sig);
    if (c == 'v') return parseVariant();
    return parseBasic(c);
  }

  bool done() const { return next_ == args_.size(); }

 private:
  const std::string& take(std::string_view what) {
    if (next_ >= args_.size()) throw Err::plain(fmt::format("zvbus: too few arguments: missing {}", what));
    return args_[next_++];
  }

  template <class T>
  T integer(const std::string& text, char code) {
    errno = 0;
    char* end = nullptr;
    if constexpr (std::numeric_limits<T>::is_signed) {
      long long v = std::strtoll(text.c_str(), &end, 0);
      if (errno || text.empty() || *end || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        throw Err::plain(fmt::format("zvbus: invalid value for type '{}': {}", code, text));
      }
      return static_cast<T>(v);
    } else {
      unsigned long long v = std::strtoull(text.c_str(), &end, 0);
      if (errno || text.empty() || *end || text[0] == '-' || v > std::numeric_limits<T>::max()) {
        throw Err::plain(fmt::format("zvbus: invalid value for type '{}': {}", code, text));
      }
      return static_cast<T>(v);
    }
  }

  Value parseBasic(char c) {
    const Type* type = dbus1::sigToType(c);
    const std::string& a = take(fmt::format("a value of type '{}'", c));
    switch (c) {
      case 'y': return Value(type, uint64_t{integer<uint8_t>(a, c)});
      case 'n': return Value(type, int64_t{integer<int16_t>(a, c)});
      case 'q': return Value(type, uint64_t{integer<uint16_t>(a, c)});
      case 'i': return Value(type, int64_t{integer<int32_t>(a, c)});
      case 'u': case 'h': return Value(type, uint64_t{integer<uint32_t>(a, c)});
      case 'x': return Value(type, int64_t{integer<int64_t>(a, c)});
      case 't': return Value(type, uint64_t{integer<uint64_t>(a, c)});
      case 'b':
        if (a == "true" || a == "yes" || a == "1") return Value(type, true);
        if (a == "false" || a == "no" || a == "0") return Value(type, false);
        throw Err::plain(fmt::format("zvbus: invalid value for type 'b': {}", a));
      case 'd': {
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(a.c_str(), &end);
        if (errno || a.empty() || *end) throw Err::plain(fmt::format("zvbus: invalid value for type 'd': {}", a));
        return Value(type, d);
      }
      case 's': return Value(type, a);
      case 'o':
        if (!dbus1::ObjectPath(a).IsValid()) throw Err::plain(fmt::format("zvbus: invalid object path: {}", a));
        return Value(type, a);
      case 'g': {
        auto [sig, err] = dbus1::ParseSignature(a);
        if (err) throw err;
        return Value(type, sig);
      }
      default:
        throw Err::plain(fmt::format("zvbus: unsupported type '{}'", c));
    }
  }

  size_t count(std::string_view what) {
    const std::string& a = take(what);
    size_t n = integer<uint32_t>(a, 'u');
    if (n > args_.size() - next_ && n > 0) {
      // Every element takes at least one argument (except empty structures, refused anyway).
      throw Err::plain(fmt::format("zvbus: too few arguments for {} of {} elements", what, n));
    }
    return n;
  }

  Value parseArray(std::string_view sig) {
    std::string_view elemSig = sig.substr(1);
    size_t n = count("an array length");
    if (elemSig[0] == 'y') {
      std::string bytes;
      for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(parse(elemSig).uint64());
      return Value(staticType(sig), std::move(bytes));
    }
    Value::List elems;
    for (size_t i = 0; i < n; ++i) elems.push_back(parse(elemSig));
    return Value(staticType(sig), std::move(elems));
  }

  Value parseDict(std::string_view sig) {
    std::string_view keySig = sig.substr(2, 1);
    std::string_view valSig = sig.substr(3);
    size_t n = count("a dictionary size");
    Value::Entries entries;
    for (size_t i = 0; i < n; ++i) {
      Value k = parse(keySig);
      entries.push_back(dbus1::Entry{std::move(k), parse(valSig)});
    }
    return Value(staticType(sig), std::move(entries));
  }

  Value parseStruct(std::string_view sig) {
    Value::List fields;
    forEachField(sig, [&](std::string_view field) { fields.push_back(parse(field)); });
    return Value(staticType(sig), std::move(fields));
  }

  Value parseVariant() {
    const std::string& s = take("a variant signature");
    auto [sig, err] = dbus1::ParseSignature(s);
    if (err) throw err;
    if (!sig.Single()) throw Err::plain(fmt::format("zvbus: variant signature must be one type: {}", s));
    Value inner = parse(sig.String());
    return Value(dbus1::types::variant(), dbus1::Variant(sig, std::move(inner)));
  }

  // Calls f with the text starting at each field of the structure at the front of `sig`.
  template <class F>
  static void forEachField(std::string_view sig, F&& f) {
    int close = dbus1::findMatching(sig, '(', ')');
    std::string_view inner = sig.substr(1, static_cast<size_t>(close) - 1);
    while (!inner.empty()) {
      std::string_view rest;
      if (Err e = dbus1::validSingle(inner, 1, rest)) throw e;
      f(inner);
      inner = rest;
    }
  }

  // The type a value of `sig` gets here, without parsing any argument.
  static const Type* staticType(std::string_view sig) {
    if (sig[0] == '(') {
      std::vector<const Type*> types;
      forEachField(sig, [&](std::string_view field) { types.push_back(staticType(field)); });
      return Type::structOf(types);
    }
    if (sig[0] == 'a' && sig[1] == '{') {
      return Type::mapOf(staticType(sig.substr(2, 1)), staticType(sig.substr(3)));
    }
    if (sig[0] == 'a') return Type::sliceOf(staticType(sig.substr(1)));
    return dbus1::sigToType(sig[0]);
  }

  const std::vector<std::string>& args_;
  size_t next_ = 0;
};

}  // namespace

Err parseArgs(const std::string& signature, const std::vector<std::string>& args, Value::List& out) {
  auto [sig, err] = dbus1::ParseSignature(signature);
  if (err) return err;
  try {
    Parser p(args);
    std::string_view rest = sig.String();
    while (!rest.empty()) {
      std::string_view r;
      dbus1::validSingle(rest, 0, r);
      out.push_back(p.parse(rest));
      rest = r;
    }
    if (!p.done()) return Err::plain("zvbus: too many arguments for the signature");
  } catch (const Err& e) {
    out.clear();
    return e;
  }
  return {};
}

}  // namespace zvbus
