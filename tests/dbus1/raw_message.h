// Message bytes laid out by hand, valid or not, for feeding DecodeMessage.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/wire/encoder.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/variant.h"

namespace dbus1::testing {

struct RawMessage {
  ByteOrder order = ByteOrder::Little;
  uint8_t type = TypeMethodCall;
  uint8_t flags = 0;
  uint8_t version = 1;
  uint32_t serial = 1;
  std::vector<std::pair<uint8_t, Variant>> fields;  // in wire order, duplicates allowed
  std::string body;                                 // already encoded
  bool overrideBodyLength = false;
  uint32_t bodyLength = 0;
  int fieldDepth = 2;  // the depth the header variants are encoded at

  RawMessage& field(uint8_t code, Variant v) {
    fields.emplace_back(code, std::move(v));
    return *this;
  }
  template <class T>
  RawMessage& field(uint8_t code, const T& x) {
    return field(code, MakeVariantOf(x));
  }

  std::string bytes() const {
    std::string out;
    encoder e(out, order);
    Err err = e.Run([&] {
      e.putByte(order == ByteOrder::Little ? 'l' : 'B');
      e.putByte(type);
      e.putByte(flags);
      e.putByte(version);
      e.putUint32(overrideBodyLength ? bodyLength : static_cast<uint32_t>(body.size()));
      e.putUint32(serial);
      auto m = e.beginArray(8);
      for (const auto& [code, v] : fields) {
        e.align(8);
        e.putByte(code);
        e.encodeVariant(v, fieldDepth);
      }
      e.endArray(m);
      e.align(8);
    });
    if (err) throw err;
    return out + body;
  }
};

// A valid method call: path /a, member M, and the given header fields after those.
inline RawMessage rawCall() {
  RawMessage m;
  m.field(FieldPath, ObjectPath("/a")).field(FieldMember, std::string("M"));
  return m;
}

}  // namespace dbus1::testing
