/*
 * Turns command-line words into typed D-Bus values by walking a signature and consuming the
 * arguments from left to right. parseArgs first checks each complete type of the signature, then
 * lets one Parser build the values, recursing into arrays, dictionaries, structures and variants.
 * All levels of that recursion share one cursor into the arguments, so the order of the parse
 * calls is the order of the words. Errors inside the parser are thrown as Err, and parseArgs turns
 * them back into a return value.
 */
#include "busctl_args.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dbus1/wire/signature.h"
#include "dbus1/wire/type.h"

namespace zvbus {

using dbus1::Err;
using dbus1::Kind;
using dbus1::Type;
using dbus1::Value;

namespace {

// Recursive descent over the signature. The views passed around start at the wanted type but may
// run on past its end, so each method reads just the type at the front. The argument vector is
// held by reference and must outlive the parser.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, std::vector<dbus1::UniqueFD>* opened) : args_(args), opened_(opened) {}

  // Parses one value of the complete type at the front of `sig`.
  Value parse(std::string_view sig) {
    char c = sig[0];
    // The dictionary test has to come before the array test, because both start with 'a'. Reading
    // sig[1] relies on a validated signature, where an element type follows every 'a'.
    if (c == 'a' && sig[1] == '{') return parseDict(sig);
    if (c == 'a') return parseArray(sig);
    if (c == '(') return parseStruct(sig);
    if (c == 'v') return parseVariant();
    return parseBasic(c);
  }

  bool done() const { return next_ == args_.size(); }
  size_t used() const { return next_; }

 private:
  const std::string& take(std::string_view what) {
    if (next_ >= args_.size()) {
      throw Err::plain(fmt::format("zvbus: too few arguments: argument {} is missing ({})", next_ + 1, what));
    }
    return args_[next_++];
  }

  // The argument taken last is wrong.
  [[noreturn]] void bad(std::string_view why) const {
    // next_ already points past the argument at fault, so it equals that argument's number counted
    // from 1, while its index is next_ - 1. At least one take() must have come before.
    throw Err::plain(fmt::format("zvbus: argument {} ('{}'): {}", next_, args_[next_ - 1], why));
  }

  template <class T>
  T integer(const std::string& text, char code) {
    // The strto functions set errno on failure but do not clear it on success, so an older error
    // would be mistaken for a range error. Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
    errno = 0;
    char* end = nullptr;
    if constexpr (std::numeric_limits<T>::is_signed) {
      long long v = std::strtoll(text.c_str(), &end, 0);
      // Empty text converts to 0 with nothing left over, so it needs its own test. The limits of T
      // catch what fits in long long but not in the wire type: 40000 for 'n' exceeds 32767.
      if (errno || text.empty() || *end || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        bad(fmt::format("invalid value for type '{}'", code));
      }
      return static_cast<T>(v);
    } else {
      unsigned long long v = std::strtoull(text.c_str(), &end, 0);
      // strtoull accepts a minus sign and wraps, so "-1" would turn into 18446744073709551615,
      // which fits 't'.
      if (errno || text.empty() || *end || text[0] == '-' || v > std::numeric_limits<T>::max()) {
        bad(fmt::format("invalid value for type '{}'", code));
      }
      return static_cast<T>(v);
    }
  }

  // "1e999" overflows to infinity with ERANGE and is refused, while the text "inf" gives infinity
  // without an error and is accepted.
  double number(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (text.empty() || *end) bad("invalid value for type 'd'");
    // strtod reports ERANGE for results that underflow too: a subnormal result is a
    // value of its own; only overflow and a non-zero text that became 0 are out of range.
    if (errno == ERANGE && (std::isinf(d) || d == 0)) bad("value out of range for type 'd'");
    return d;
  }

  // A descriptor number of this process, or a path opened for reading.
  Value descriptor(const std::string& text) {
    if (opened_ == nullptr) bad("a descriptor ('h') cannot travel in message bytes; send it with 'zvbus call'");
    int fd = -1;
    // Only text made up entirely of digits counts as a descriptor number; "./0" and "-1" go to
    // open() as paths.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      fd = integer<int32_t>(text, 'h');
      // A number given by the user is checked but not added to opened_, so its ownership does not
      // change here.
      if (fcntl(fd, F_GETFD) < 0) bad(fmt::format("descriptor {} is not open in zvbus", fd));
    } else {
      dbus1::UniqueFD f(open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
      if (!f) bad(fmt::format("cannot open it for reading: {}", std::strerror(errno)));
      // The number is read before ownership moves to opened_. The value carries just the number,
      // so the caller's vector is what keeps the file open until the message is sent.
      fd = f.get();
      opened_->push_back(std::move(f));
    }
    return Value(dbus1::types::unixFD(), int64_t{fd});
  }

  Value parseBasic(char c) {
    const Type* type = dbus1::sigToType(c);
    // Taken before the switch so that bad() in any of the cases names this argument.
    const std::string& a = take(fmt::format("a value of type '{}'", c));
    switch (c) {
      // Integers are range-checked at their wire width, then widened: unsigned types to uint64_t,
      // signed ones to int64_t. parseArray relies on this when it reads bytes back with uint64().
      case 'y': return Value(type, uint64_t{integer<uint8_t>(a, c)});
      case 'n': return Value(type, int64_t{integer<int16_t>(a, c)});
      case 'q': return Value(type, uint64_t{integer<uint16_t>(a, c)});
      case 'i': return Value(type, int64_t{integer<int32_t>(a, c)});
      case 'u': return Value(type, uint64_t{integer<uint32_t>(a, c)});
      case 'h': return descriptor(a);
      case 'x': return Value(type, int64_t{integer<int64_t>(a, c)});
      case 't': return Value(type, uint64_t{integer<uint64_t>(a, c)});
      case 'b':
        if (a == "true" || a == "yes" || a == "1") return Value(type, true);
        if (a == "false" || a == "no" || a == "0") return Value(type, false);
        bad("invalid value for type 'b' (true or false)");
      case 'd': return Value(type, number(a));
      case 's': return Value(type, a);
      case 'o':
        if (!dbus1::ObjectPath(a).IsValid()) bad("invalid object path");
        return Value(type, a);
      // Unlike a variant's signature, this one is plain data and may hold several complete types.
      case 'g': {
        auto [sig, err] = dbus1::ParseSignature(a);
        if (err) bad(err.message());
        return Value(type, sig);
      }
      default:
        bad(fmt::format("unsupported type '{}'", c));
    }
  }

  size_t count(std::string_view what) {
    const std::string& a = take(what);
    size_t n = integer<uint32_t>(a, 'u');
    // next_ never passes args_.size(), so the subtraction cannot wrap. With 3 arguments left, a
    // count of 5 fails here and the error names the count itself, not an element missing later.
    if (n > args_.size() - next_ && n > 0) {
      // Every element takes at least one argument (except empty structures, refused anyway).
      bad(fmt::format("too few arguments for {} of {} elements", what, n));
    }
    return n;
  }

  Value parseArray(std::string_view sig) {
    std::string_view elemSig = sig.substr(1);
    const Type* t = staticType(sig);
    size_t n = count("an array length");
    // Byte arrays are stored as one string instead of a list of values, though each byte is still
    // an argument of its own: "3 1 2 255" gives three bytes.
    if (elemSig[0] == 'y') {
      std::string bytes;
      for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(parse(elemSig).uint64());
      return Value(t, std::move(bytes));
    }
    Value::List elems;
    // Each round parses the same element type while the cursor moves on: for "a(is)", the
    // arguments "2 1 a 2 b" give (1, "a") and (2, "b").
    for (size_t i = 0; i < n; ++i) elems.push_back(parse(elemSig));
    return Value(t, std::move(elems));
  }

  Value parseDict(std::string_view sig) {
    // A dictionary key is a single basic type, so it is one character at index 2 and the value
    // starts at index 3. For "a{sv}" these are "s" and "v}"; the trailing brace is not read.
    std::string_view keySig = sig.substr(2, 1);
    std::string_view valSig = sig.substr(3);
    const Type* t = staticType(sig);
    size_t n = count("a dictionary size");
    Value::Entries entries;
    for (size_t i = 0; i < n; ++i) {
      // The key must be parsed before the value, as both advance the same cursor. Entries are
      // appended in argument order, repeated keys included.
      Value k = parse(keySig);
      entries.push_back(dbus1::Entry{std::move(k), parse(valSig)});
    }
    return Value(t, std::move(entries));
  }

  Value parseStruct(std::string_view sig) {
    const Type* t = staticType(sig);
    Value::List fields;
    forEachField(sig, [&](std::string_view field) { fields.push_back(parse(field)); });
    return Value(t, std::move(fields));
  }

  Value parseVariant() {
    const std::string& s = take("a variant signature");
    auto [sig, err] = dbus1::ParseSignature(s);
    if (err) bad(err.message());
    if (!sig.Single()) bad("a variant signature must be one complete type");
    // This signature comes from an argument, so the type check in parseArgs could not cover it.
    // Checking before the inner value is parsed lets bad() still point at the signature.
    if (const Type* t = staticType(sig.String()); t->invalid()) {
      bad(fmt::format("values of type '{}' cannot be sent by this tool", sig.String()));
    }
    Value inner = parse(sig.String());
    return Value(dbus1::types::variant(), dbus1::Variant(sig, std::move(inner)));
  }

  // Calls f with the text starting at each field of the structure at the front of `sig`.
  template <class F>
  static void forEachField(std::string_view sig, F&& f) {
    // For "(ia{sv})u" the closing parenthesis is at index 7, so inner is "ia{sv}", and f gets
    // "ia{sv}" and then "a{sv}".
    int close = dbus1::findMatching(sig, '(', ')');
    std::string_view inner = sig.substr(1, static_cast<size_t>(close) - 1);
    while (!inner.empty()) {
      std::string_view rest;
      if (Err e = dbus1::validSingle(inner, 1, rest)) throw e;
      f(inner);
      inner = rest;
    }
  }

  const std::vector<std::string>& args_;
  std::vector<dbus1::UniqueFD>* opened_;
  // Index of the next unused argument; take() alone advances it.
  size_t next_ = 0;

 public:
  // The type a value of `sig` gets here, without parsing any argument.
  static const Type* staticType(std::string_view sig) {
    // Must choose the same types as the parse methods, since parseArgs judges a signature by this
    // result before a Parser exists.
    if (sig[0] == '(') {
      std::vector<const Type*> types;
      forEachField(sig, [&](std::string_view field) { types.push_back(staticType(field)); });
      return Type::structOf(types);
    }
    if (sig[0] == 'a' && sig[1] == '{') {
      return Type::mapOf(staticType(sig.substr(2, 1)), staticType(sig.substr(3)));
    }
    if (sig[0] == 'a') return Type::listOf(staticType(sig.substr(1)));
    if (sig[0] == 'h') return dbus1::types::unixFD();
    return dbus1::sigToType(sig[0]);
  }
};

// Why values of the complete type `t` (signature `sig`) cannot be made here, or "".
std::string unsupported(const Type* t, std::string_view sig) {
  // The type at fault may be nested deep inside `t`, so the message gives the whole signature and,
  // for a dictionary, the key type as well.
  if (const Type* bad = t->invalid()) {
    if (bad->kind() == Kind::Map) {
      return fmt::format("type '{}' is not supported: dictionary keys of type '{}' cannot be sent by this tool", sig,
                         bad->key()->signature());
    }
    return fmt::format("type '{}' is not supported", sig);
  }
  return "";
}

}  // namespace

Err parseArgs(const std::string& signature, const std::vector<std::string>& args, Value::List& out,
              std::vector<dbus1::UniqueFD>* opened) {
  auto [sig, err] = dbus1::ParseSignature(signature);
  if (err) return err;
  try {
    // Every type first: a type the library cannot send is named before any argument.
    std::string_view rest = sig.String();
    while (!rest.empty()) {
      std::string_view r;
      if (Err e = dbus1::validSingle(rest, 0, r)) return e;
      // The front type is what remains after cutting off the unread tail: for "sa{sv}", r is
      // "a{sv}" and one is "s".
      const std::string_view one = rest.substr(0, rest.size() - r.size());
      if (std::string why = unsupported(Parser::staticType(one), one); !why.empty()) {
        return Err::plain("zvbus: signature '" + signature + "': " + why);
      }
      rest = r;
    }
    Parser p(args, opened);
    rest = sig.String();
    while (!rest.empty()) {
      // The first pass has already validated each piece, so here the call serves only to find
      // where the next type starts.
      std::string_view r;
      (void)dbus1::validSingle(rest, 0, r);
      out.push_back(p.parse(rest));
      rest = r;
    }
    if (!p.done()) {
      return Err::plain(fmt::format("zvbus: too many arguments for the signature: argument {} ('{}') is left over",
                                    p.used() + 1, args[p.used()]));
    }
  } catch (const Err& e) {
    // Values completed before the throw are dropped, so the caller does not see a partial list.
    out.clear();
    return e;
  }
  return {};
}

}  // namespace zvbus
