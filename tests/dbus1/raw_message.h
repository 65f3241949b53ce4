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
    Err err = e.Run([&](encoder::Steps& s) {
      s.putByte(order == ByteOrder::Little ? 'l' : 'B');
      s.putByte(type);
      s.putByte(flags);
      s.putByte(version);
      s.putUint32(overrideBodyLength ? bodyLength : static_cast<uint32_t>(body.size()));
      s.putUint32(serial);
      auto m = s.beginArray(8);
      for (const auto& [code, v] : fields) {
        s.align(8);
        s.putByte(code);
        s.encodeVariant(v, fieldDepth);
      }
      s.endArray(m);
      s.align(8);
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
