#include "dbus1/message.h"

#include <algorithm>
#include <cstring>

#include "dbus1/decoder.h"
#include "dbus1/encoder.h"
#include "dbus1/names.h"
#include "dbus1/signature.h"

namespace dbus1 {

// ---- HeaderMap --------------------------------------------------------------------------

namespace {
auto lowerBound(const std::vector<HeaderMap::Item>& items, uint8_t code) {
  return std::lower_bound(items.begin(), items.end(), code,
                          [](const HeaderMap::Item& it, uint8_t c) { return it.first < c; });
}
}  // namespace

const Variant* HeaderMap::find(uint8_t code) const {
  auto it = lowerBound(items_, code);
  return it != items_.end() && it->first == code ? &it->second : nullptr;
}

void HeaderMap::set(uint8_t code, Variant v) {
  if (items_.capacity() == 0) items_.reserve(fieldMax - 1);
  auto it = lowerBound(items_, code);
  if (it != items_.end() && it->first == code) {
    items_[static_cast<size_t>(it - items_.begin())].second = std::move(v);
  } else {
    items_.insert(it, Item{code, std::move(v)});
  }
}

void HeaderMap::erase(uint8_t code) {
  auto it = lowerBound(items_, code);
  if (it != items_.end() && it->first == code) items_.erase(it);
}

std::string MessageTypeString(uint8_t type) {
  switch (type) {
    case TypeMethodCall: return "method call";
    case TypeMethodReply: return "reply";
    case TypeError: return "error";
    case TypeSignal: return "signal";
    default: return "invalid";
  }
}

// ---- IsValid ----------------------------------------------------------------------------

namespace {

Err invalid(const char* text) { return Err::make<InvalidMessageError>(text); }

// The exact type the variant of each header field must hold.
const Type* fieldType(uint8_t code) {
  switch (code) {
    case FieldPath: return types::objectPath();
    case FieldInterface:
    case FieldMember:
    case FieldErrorName:
    case FieldDestination:
    case FieldSender: return types::string();
    case FieldReplySerial:
    case FieldUnixFDs: return Type::basic(Kind::Uint32);
    case FieldSignature: return types::signature();
    default: return nullptr;
  }
}

// The fields each message type must carry, ending at the first 0.
const uint8_t* requiredFields(uint8_t type) {
  static constexpr uint8_t table[typeMax][4] = {
      {0},
      {FieldPath, FieldMember, 0},
      {FieldReplySerial, 0},
      {FieldErrorName, FieldReplySerial, 0},
      {FieldPath, FieldInterface, FieldMember, 0},
  };
  return table[type < typeMax ? type : 0];
}

const std::string* textField(const HeaderMap& h, uint8_t code) {
  const Variant* v = h.find(code);
  return v ? &v->value().str() : nullptr;
}

}  // namespace

Err Message::IsValid() const {
  if (Flags & ~(FlagNoReplyExpected | FlagNoAutoStart | FlagAllowInteractiveAuthorization)) {
    return invalid("invalid flags");
  }
  if (Type == 0 || Type >= typeMax) return invalid("invalid message type");
  for (const auto& [code, v] : Headers) {
    if (code == 0 || code >= fieldMax) return invalid("invalid header");
    if (v.value().empty() || v.value().type() != fieldType(code)) {
      return invalid("invalid type of header field");
    }
  }
  for (const uint8_t* code = requiredFields(Type); *code; ++code) {
    if (!Headers.has(*code)) return invalid("missing required header");
  }
  if (const std::string* p = textField(Headers, FieldPath); p && !isValidObjectPath(*p)) {
    return invalid("invalid path name");
  }
  if (const std::string* i = textField(Headers, FieldInterface); i && !isValidInterface(*i)) {
    return invalid("invalid interface name");
  }
  if (const std::string* m = textField(Headers, FieldMember); m && !isValidMember(*m)) {
    return invalid("invalid member name");
  }
  if (const std::string* e = textField(Headers, FieldErrorName); e && !isValidInterface(*e)) {
    return invalid("invalid error name");
  }
  if (!Body.empty() && !Headers.has(FieldSignature)) return invalid("missing signature");
  return {};
}

// ---- EncodeTo ---------------------------------------------------------------------------

Err Message::EncodeTo(Sink& sink, ByteOrder order) const {
  if (Err e = IsValid()) return e;
  if (order != ByteOrder::Little && order != ByteOrder::Big) return Err::plain("dbus: invalid byte order");

  // Header first, then the body straight after it: the header ends on a multiple of 8, so
  // an encoder started there at position 0 lays out the body as it would alone.
  std::string msg;
  msg.reserve(256);
  encoder h(msg, order);
  Err headerErr = h.Run([&] {
    h.putByte(order == ByteOrder::Little ? 'l' : 'B');
    h.putByte(Type);
    h.putByte(Flags);
    h.putByte(protoVersion);
    h.putUint32(0);  // the body length, filled in below
    h.putUint32(serial_);
    encoder::ArrayMark m = h.beginArray(8);
    for (const auto& [code, v] : Headers) {
      h.align(8);
      h.putByte(code);
      h.encodeVariant(v, 2);  // array at depth 0, record at 1, its fields at 2
    }
    h.endArray(m);
    h.align(8);
  });
  const size_t headerSize = msg.size();
  if (!Body.empty()) {
    encoder b(msg, order);
    if (Err e = b.EncodeValues(Body)) return e;
  }
  if (headerErr) return headerErr;
  if (msg.size() > kMaxMessageSize) return invalid("message is too long");
  uint32_t bodyLen = static_cast<uint32_t>(msg.size() - headerSize);
  if (order != nativeEndian) bodyLen = byteSwap(bodyLen);
  std::memcpy(msg.data() + 4, &bodyLen, 4);
  return sink.Write(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
}

// ---- DecodeMessage ----------------------------------------------------------------------

namespace {

bool isEOF(const Err& e) { return e.as<EOFError>() || e.as<UnexpectedEOFError>(); }

// Reads until `n` bytes are in buf (after its existing content) or the source fails;
// `have` counts the bytes added. Room grows with the bytes that arrive, so a length
// claimed by the peer costs memory only once the peer has sent that much.
Err readUpTo(Source& src, std::string& buf, size_t n, size_t& have) {
  const size_t base = buf.size();
  have = 0;
  constexpr size_t kFirstChunk = 64 * 1024;
  while (have < n) {
    if (base + have == buf.size()) {
      size_t room = std::min(n - have, std::max(kFirstChunk, have));
      buf.resize(buf.size() + room);
    }
    size_t got = 0;
    Err e = src.Read(reinterpret_cast<uint8_t*>(buf.data()) + base + have, buf.size() - base - have, got);
    have += got;
    if (e && have < n) {
      buf.resize(base + have);
      return e;
    }
  }
  buf.resize(base + have);
  return {};
}

// The error ReadFull gives for a source error after `have` of the bytes asked for.
Err readFullError(const Err& e, size_t have) {
  if (e.as<EOFError>() && have > 0) return errUnexpectedEOF();
  return e;
}

}  // namespace

std::pair<Message, Err> DecodeMessage(Source& src) {
  auto failed = [](Err e) { return std::pair<Message, Err>(Message(), std::move(e)); };

  uint8_t first = 0;
  size_t got = 0;
  if (Err e = src.Read(&first, 1, got)) return failed(e);
  if (got != 1) return failed(errEOF());
  ByteOrder order;
  if (first == 'l') {
    order = ByteOrder::Little;
  } else if (first == 'B') {
    order = ByteOrder::Big;
  } else {
    return failed(invalid("invalid byte order"));
  }

  // The rest of the fixed header (type, flags, version, body length, serial) and the
  // header array's length word.
  std::string buf;  // 15 bytes fit without an allocation
  size_t have = 0;
  Err re = readUpTo(src, buf, 15, have);
  if (re && have < 11) return failed(isEOF(re) ? formatError(formatText::eof) : re);
  Message m;
  uint32_t bodyLen = 0;
  decoder fixed(std::string_view(buf).substr(0, 11), order, 1);
  Err fe = fixed.Run([&] {
    m.Type = fixed.readByte();
    m.Flags = fixed.readByte();
    (void)fixed.readByte();  // protocol version: any is accepted
    bodyLen = fixed.readUint32();
    m.SetSerial(fixed.readUint32());
  });
  if (fe) return failed(fe);
  if (re) return failed(readFullError(re, have - 11));
  uint32_t headerLen;
  std::memcpy(&headerLen, buf.data() + 11, 4);
  if (order != nativeEndian) headerLen = byteSwap(headerLen);

  const uint64_t total = uint64_t{headerLen} + bodyLen + 16;
  if (total > kMaxMessageSize) return failed(invalid("message is too long"));

  // Header array, padding to 8 and body, in one buffer after the length word.
  const size_t headerRegion = headerLen + (8 - (16 + uint64_t{headerLen}) % 8) % 8;
  buf.erase(0, 11);  // keep the length word: the header decoder starts at it
  re = readUpTo(src, buf, headerRegion + bodyLen, have);

  decoder hd(std::string_view(buf).substr(0, 4 + std::min(have, headerRegion)), order, 12);
  Err he = hd.Run([&] {
    const uint32_t len = hd.readUint32();
    hd.align(8);
    const int64_t end = hd.pos() + len;
    while (hd.pos() < end) {
      hd.align(8);
      uint8_t code = hd.readByte();
      m.Headers.set(code, hd.decodeVariant(2));
    }
    hd.align(8);
  });
  if (he) {
    // The decoder met the end of the bytes that arrived: the source's own failure, if
    // it was not the end of input, is what stopped the header.
    if (re && !isEOF(re) && he.as<FormatError>() &&
        he.as<FormatError>()->text() == formatText::eof) {
      return failed(re);
    }
    return failed(he);
  }
  if (re) return failed(readFullError(re, have > headerRegion ? have - headerRegion : 0));

  if (Err e = m.IsValid()) return failed(e);

  const Variant* sig = m.Headers.find(FieldSignature);
  if (sig && !sig->value().signature().Empty()) {
    decoder body(std::string_view(buf).substr(4 + headerRegion, bodyLen), order, 0);
    auto [values, err] = body.Decode(sig->value().signature().String());
    if (err) return failed(err);
    m.Body = std::move(values);
  }
  return {std::move(m), Err()};
}

}  // namespace dbus1
