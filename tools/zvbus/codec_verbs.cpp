// The verbs that work on message bytes without a bus: encode and decode.
#include <fmt/format.h>

#include <iostream>
#include <iterator>

#include "busctl_args.h"
#include "dbus1/transport/auth.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/variant.h"
#include "options.h"
#include "verbs.h"

namespace zvbus {

using zvtool::Options;
using zvtool::parseOptions;

using dbus1::Err;

namespace {

// std::stoull throws when there are no digits or the number overflows, and both end in the same
// error as a failed check. Comparing `used` with the length refuses trailing text such as "12x",
// and the minus test is needed because stoull would wrap "-1" to a huge value. `out` is written
// only on success.
Err parseNumber(const std::string& text, uint64_t max, const char* what, uint64_t& out) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used == text.size() && text[0] != '-' && v <= max) {
      out = v;
      return {};
    }
  } catch (const std::exception&) {
  }
  return Err::plain(fmt::format("zvbus: invalid {}: {}", what, text));
}

Err buildMessage(const Options& o, dbus1::Message& m) {
  static const std::map<std::string, uint8_t> types = {
      {"call", dbus1::TypeMethodCall}, {"reply", dbus1::TypeMethodReply},
      {"error", dbus1::TypeError}, {"signal", dbus1::TypeSignal}};
  auto t = types.find(o.get("type", "call"));
  if (t == types.end()) return Err::plain("zvbus: --type must be call, reply, error or signal");
  m.Type = t->second;

  // Reused for each numeric option. The maximum passed to parseNumber is what makes each narrowing
  // cast below lossless, so limit and cast must change together.
  uint64_t n = 0;
  if (Err e = parseNumber(o.get("serial", "1"), UINT32_MAX, "serial", n)) return e;
  m.SetSerial(static_cast<uint32_t>(n));
  if (Err e = parseNumber(o.get("flags", "0"), UINT8_MAX, "flags", n)) return e;
  m.Flags = static_cast<uint8_t>(n);

  using dbus1::MakeVariantOf;
  if (o.has("path")) m.Headers.set(dbus1::FieldPath, MakeVariantOf(dbus1::ObjectPath(o.get("path"))));
  const std::pair<const char*, dbus1::HeaderField> texts[] = {
      {"interface", dbus1::FieldInterface}, {"member", dbus1::FieldMember},
      {"error-name", dbus1::FieldErrorName}, {"destination", dbus1::FieldDestination},
      {"sender", dbus1::FieldSender}};
  for (const auto& [name, field] : texts) {
    if (o.has(name)) m.Headers.set(field, MakeVariantOf(o.get(name)));
  }
  if (o.has("reply-serial")) {
    if (Err e = parseNumber(o.get("reply-serial"), UINT32_MAX, "reply serial", n)) return e;
    m.Headers.set(dbus1::FieldReplySerial, MakeVariantOf(static_cast<uint32_t>(n)));
  }

  // The first positional is the signature and the rest are its arguments. No descriptor vector is
  // passed, so parseArgs refuses 'h'.
  if (!o.positional.empty()) {
    std::vector<std::string> args(o.positional.begin() + 1, o.positional.end());
    if (Err e = parseArgs(o.positional[0], args, m.Body)) return e;
    // The signature header is computed from the parsed values, not copied from the command line,
    // so it describes the body that gets encoded. Without values the header is not set.
    if (!m.Body.empty()) {
      auto [sig, err] = dbus1::SignatureOfValues(m.Body);
      if (err) return err;
      m.Headers.set(dbus1::FieldSignature, MakeVariantOf(sig));
    }
  }
  return {};
}

}  // namespace

int verbEncode(const std::vector<std::string>& args) {
  Options o;
  Err e = parseOptions(args,
                       {"type", "serial", "flags", "path", "interface", "member", "error-name",
                        "reply-serial", "destination", "sender"},
                       {"big-endian", "hex"}, o, "zvbus");
  // One error variable runs through parsing, building and encoding, and each step is skipped once
  // an earlier one has failed. The bytes are collected in a string first, so a failed encoding
  // leaves standard output untouched.
  dbus1::Message m;
  if (!e) e = buildMessage(o, m);
  std::string bytes;
  if (!e) {
    dbus1::StringSink sink(bytes);
    e = m.EncodeTo(sink, o.has("big-endian") ? dbus1::ByteOrder::Big : dbus1::ByteOrder::Little);
  }
  if (e) {
    std::cerr << e.message() << "\n";
    return 1;
  }
  if (o.has("hex")) {
    std::cout << dbus1::hexEncode(bytes) << "\n";
  } else {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return std::cout.good() ? 0 : 1;
}

int verbDecode(const std::vector<std::string>& args) {
  Options o;
  if (Err e = parseOptions(args, {}, {"hex"}, o, "zvbus")) {
    std::cerr << e.message() << "\n";
    return 1;
  }
  // Reads until end of input, so nothing is decoded before the sender closes its end.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (o.has("hex")) {
    std::string digits;
    // White space is removed first, so a hex dump split over lines or into groups is accepted.
    for (char ch : input) {
      if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') digits += ch;
    }
    auto raw = dbus1::hexDecode(digits);
    if (!raw) {
      std::cerr << "zvbus: input is not hexadecimal text\n";
      return 1;
    }
    input = std::move(*raw);
  }
  dbus1::MemorySource src(input);
  auto [m, err] = dbus1::DecodeMessage(src);
  if (err) {
    std::cerr << err.message() << "\n";
    return 1;
  }
  std::cout << m.String() << "\n";
  return 0;
}

}  // namespace zvbus
