// The outgoing check against libdbus, on messages the decoder makes of any bytes (it takes
// invalid texts, names and nesting that no bus would pass). For each decoded message:
// EncodeTo with the outgoing check writes exactly what the codec alone writes, or
// refuses; and it passes the message exactly when libdbus's dbus_message_demarshal
// accepts the codec's bytes.
//
// Not compared (the verdicts may differ by design): messages with descriptors (libdbus
// cannot take them without the descriptors; we also check indexes, it does not), a body
// or variant whose decoded value is not of the type its signature names (structures
// decode as lists of any-values: the codec's bytes are then not the message), and unique
// names of one element or with an empty first element (":1", ":.1": refused by the name
// rules, taken by libdbus).
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "dbus1/wire/message.h"
#include "fuzz_check.h"

using namespace dbus1;

namespace {

bool libdbusAccepts(const std::string& bytes) {
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* m = dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), &err);
  dbus_error_free(&err);
  if (m == nullptr) return false;
  dbus_message_unref(m);
  return true;
}

// A unique name without two elements that are not empty.
bool shortUniqueName(const Message& m) {
  for (uint8_t code : {FieldDestination, FieldSender}) {
    const std::string_view n = m.Headers.text(code).value_or("");
    if (n.empty() || n[0] != ':') continue;
    if (n.find('.') == std::string_view::npos || (n.size() > 1 && n[1] == '.')) return true;
  }
  return false;
}

bool comparable(const Message& m, const Err& ours) {
  if (m.Headers.has(FieldUnixFDs) || shortUniqueName(m)) return false;
  if (!ours) return true;
  const auto* im = ours.as<InvalidMessageError>();
  if (im == nullptr) return true;
  const std::string& t = im->text();
  return t.find("does not match") == std::string::npos && t.find("descriptor") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  MemorySource src(input);
  auto [m, err] = DecodeMessage(src);
  if (err) return 0;

  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    std::string raw;
    StringSink rawSink(raw);
    const Err codec = m.EncodeTo(rawSink, order, Checks::CodecOnly);
    std::string checked;
    StringSink checkedSink(checked);
    const Err ours = m.EncodeTo(checkedSink, order);
    if (codec) {
      FUZZ_CHECK(ours);  // the check only adds rules
      continue;
    }
    if (!ours) FUZZ_CHECK(checked == raw);
    if (ours) FUZZ_CHECK(checked.empty());
    if (!comparable(m, ours)) continue;
    const bool theirs = libdbusAccepts(raw);
    if (theirs != !ours) {
      std::fprintf(stderr, "ours: %s\nlibdbus: %s\nmessage: %s\n", ours ? ours.message().c_str() : "ok",
                   theirs ? "ok" : "refused", m.String().c_str());
    }
    FUZZ_CHECK(theirs == !ours);
  }
  return 0;
}
