// D-Bus messages: validation, wire encoding and decoding, text form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/fd.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

enum MessageType : uint8_t {
  TypeMethodCall = 1,
  TypeMethodReply = 2,
  TypeError = 3,
  TypeSignal = 4,
  typeMax = 5,
};
std::string MessageTypeString(uint8_t type);  // "method call", "reply", "error", "signal", "invalid"

enum Flags : uint8_t {
  FlagNoReplyExpected = 1,
  FlagNoAutoStart = 2,
  FlagAllowInteractiveAuthorization = 4,
};

enum HeaderField : uint8_t {
  FieldPath = 1,
  FieldInterface = 2,
  FieldMember = 3,
  FieldErrorName = 4,
  FieldReplySerial = 5,
  FieldDestination = 6,
  FieldSender = 7,
  FieldSignature = 8,
  FieldUnixFDs = 9,
  fieldMax = 10,
};

// A received message failed validation; the connection reads on after one of these.
class InvalidMessageError : public ErrorInfo {
 public:
  explicit InvalidMessageError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return "dbus: invalid message: " + text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A message whose framing cannot be read (its byte order, or a length that cannot be
// skipped): where the next message starts is unknown, so the stream cannot be trusted and
// the connection is closed.
class FramingError : public InvalidMessageError {
 public:
  using InvalidMessageError::InvalidMessageError;
};

// A message that was read whole but is refused on its own, so the stream is still in step;
// a method call among them is answered with an error, and a reply fails the call it
// answers. Today: descriptors that did not fit (the receive's control data was cut short,
// MSG_CTRUNC).
class RefusedMessageError : public InvalidMessageError {
 public:
  struct Origin {
    uint8_t type = 0, flags = 0;
    uint32_t serial = 0, replySerial = 0;
    std::string sender;
  };
  RefusedMessageError(std::string text, Origin origin) : InvalidMessageError(std::move(text)), origin(std::move(origin)) {}
  Origin origin;
};

// The header fields of one message, at most one per code, in ascending code order.
//
// A field of this protocol held with its own type is kept typed: the texts (path, names,
// signature) one after another in one buffer, the numbers as numbers, so neither building
// nor reading a message makes a variant per field. Any other field (a code outside 1-9, or
// a known code with a value of another type: a received message can carry such, and
// IsValid reports them) is kept as a variant.
class HeaderMap {
 public:
  using Item = std::pair<uint8_t, Variant>;

  // The type code each field's value must have ('o', 's', 'u' or 'g'); 0 for unknown codes.
  static char fieldCode(uint8_t code) { return code < fieldMax ? kFieldCodes[code] : 0; }

  // A text field (path, interface, member, error name, destination, sender, signature)
  // held with its own type, else nothing. The view lasts until the field changes.
  std::optional<std::string_view> text(uint8_t code) const {
    if (!isTyped(code) || !isText(code)) return std::nullopt;
    return std::string_view(texts() + slots_[code].at, slots_[code].len);
  }
  // A number field (reply serial, descriptor count) held as one, else nothing.
  std::optional<uint32_t> number(uint8_t code) const {
    if (!isTyped(code) || isText(code)) return std::nullopt;
    return slots_[code].at;
  }
  // Set a field with the code's own type: a text field's text (not checked here: IsValid
  // checks paths and names), a number field's number. Any other code or kind is kept as
  // the variant of a text or a number.
  void setText(uint8_t code, std::string_view text) {
    // The usual case, a new text field with room for it, inline.
    if (code < fieldMax && kFieldCodes[code] != 'u' && kFieldCodes[code] != 0 && !isTyped(code) &&
        others_.empty() && text.size() < room_ - used_) {
      appendText(code, text);
      return;
    }
    setTextElsewhere(code, text);
  }
  void setNumber(uint8_t code, uint32_t value);

  HeaderMap() = default;
  HeaderMap(const HeaderMap& o);
  HeaderMap(HeaderMap&& o) noexcept;
  HeaderMap& operator=(const HeaderMap& o);
  HeaderMap& operator=(HeaderMap&& o) noexcept;

  // Any field as a variant, made on demand.
  std::optional<Variant> find(uint8_t code) const;
  bool has(uint8_t code) const;
  void set(uint8_t code, Variant v);  // replaces an existing entry
  void erase(uint8_t code);
  size_t size() const;
  bool empty() const { return typed_ == 0 && others_.empty(); }
  // Every field in ascending code order, as variants.
  std::vector<Item> items() const;

  // For the wire codec: calls typed(code) for each typed field and other(code, variant)
  // for each other field, in ascending code order.
  template <class Typed, class Other>
  void visit(Typed&& typed, Other&& other) const;

 private:
  static constexpr char kFieldCodes[fieldMax] = {0, 'o', 's', 's', 's', 'u', 's', 's', 'g', 'u'};
  // A text: where it starts among the texts and its size; a number: the number in `at`.
  struct Slot {
    uint32_t at = 0;
    uint32_t len = 0;
  };
  static bool isText(uint8_t code) { return code != FieldReplySerial && code != FieldUnixFDs; }
  bool isTyped(uint8_t code) const { return code < fieldMax && (typed_ >> code & 1u); }
  void setTextElsewhere(uint8_t code, std::string_view text);
  // Keeps the field as a variant among the others.
  void setOther(uint8_t code, Variant v);
  // Puts the text after the others (there must be room) as the field's text.
  void appendText(uint8_t code, std::string_view text) {
    char* at = texts() + used_;
    text.copy(at, text.size());
    at[text.size()] = '\0';
    slots_[code] = Slot{used_, static_cast<uint32_t>(text.size())};
    used_ += static_cast<uint32_t>(text.size()) + 1;
    typed_ |= static_cast<uint16_t>(1u << code);
  }
  void dropOther(uint8_t code);
  // Moves the texts to a heap buffer with room for `more` bytes after them, leaving out
  // the bytes of replaced texts; returns the old heap buffer, if any.
  std::unique_ptr<char[]> grow(size_t more);
  char* texts() { return heap_ ? heap_.get() : small_; }
  const char* texts() const { return heap_ ? heap_.get() : small_; }

  // The texts one after another, each followed by a zero byte: used_ bytes of room_, in
  // small_ while they fit (the texts of most messages do), else on the heap.
  static constexpr uint32_t kSmall = 128;
  std::unique_ptr<char[]> heap_;
  uint32_t used_ = 0;
  uint32_t room_ = kSmall;
  char small_[kSmall];
  Slot slots_[fieldMax];
  uint16_t typed_ = 0;  // bit per code held in its slot
  std::vector<Item> others_;
};

template <class Typed, class Other>
void HeaderMap::visit(Typed&& typed, Other&& other) const {
  auto o = others_.begin();
  for (uint8_t code = 0; code < fieldMax; ++code) {
    for (; o != others_.end() && o->first <= code; ++o) other(o->first, o->second);
    if (isTyped(code)) typed(code);
  }
  for (; o != others_.end(); ++o) other(o->first, o->second);
}

// What EncodeTo checks. Outgoing: everything a message must be to leave the process
// (IsValid, then wire_rules.h: bus names in DESTINATION and SENDER, no reserved path or
// interface, a serial and reply serial that are not 0, a body that makes up its signature exactly,
// valid texts, paths and signatures, nesting, array size); what fails is an
// InvalidMessageError and nothing is written. CodecOnly: IsValid alone, for tests and
// tools that write malformed messages on purpose.
enum class Checks : uint8_t { Outgoing, CodecOnly };

class Message {
 public:
  uint8_t Type = 0;   // a MessageType
  uint8_t Flags = 0;  // Flags bits
  HeaderMap Headers;
  Value::List Body;
  // The descriptors that came with a received message: the body's descriptor values name
  // them, and they stay open while this message, a copy or a holder of its body lives
  // (fd.h). A message built here holds none unless its sender hands the descriptors over
  // (a method's reply, when the method's results owned them): they are closed when the
  // message goes, after it has been sent. Otherwise they belong to whoever sends it.
  FDSetPtr FDs;

  uint32_t Serial() const { return serial_; }
  void SetSerial(uint32_t s) { serial_ = s; }

  // None, or the first InvalidMessageError found.
  Err IsValid() const;
  // Validates and writes the whole message in one write, or writes nothing.
  Err EncodeTo(Sink& sink, ByteOrder order, Checks checks = Checks::Outgoing) const;
  // The header rules of Checks::Outgoing beyond IsValid: null or what is wrong.
  const char* outgoingHeaderProblem() const;
  // "<invalid>", or a one-line summary plus one line per body value.
  std::string String() const;

 private:
  uint32_t serial_ = 0;
};

// Reads exactly one message; the byte order comes from its first byte.
[[nodiscard]] std::pair<Message, Err> DecodeMessage(Source& src);

constexpr uint8_t protoVersion = 1;
constexpr uint64_t kMaxMessageSize = uint64_t{1} << 27;

}  // namespace dbus1
