// D-Bus messages: validation, wire encoding and decoding, text form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/err.h"
#include "dbus1/io.h"
#include "dbus1/value.h"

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

// The header fields of one message, at most one per code, kept in ascending code order.
// Any code may be held (a received message can carry invalid ones; IsValid reports them).
class HeaderMap {
 public:
  using Item = std::pair<uint8_t, Variant>;
  const Variant* find(uint8_t code) const;
  bool has(uint8_t code) const { return find(code) != nullptr; }
  void set(uint8_t code, Variant v);  // replaces an existing entry
  void erase(uint8_t code);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

class Message {
 public:
  uint8_t Type = 0;   // a MessageType
  uint8_t Flags = 0;  // Flags bits
  HeaderMap Headers;
  Value::List Body;

  uint32_t Serial() const { return serial_; }
  void SetSerial(uint32_t s) { serial_ = s; }

  // None, or the first InvalidMessageError found.
  Err IsValid() const;
  // Validates and writes the whole message in one write, or writes nothing.
  Err EncodeTo(Sink& sink, ByteOrder order) const;
  // "<invalid>", or a one-line summary plus one line per body value.
  std::string String() const;

 private:
  uint32_t serial_ = 0;
};

// Reads exactly one message; the byte order comes from its first byte.
std::pair<Message, Err> DecodeMessage(Source& src);

constexpr uint8_t protoVersion = 1;
constexpr uint64_t kMaxMessageSize = uint64_t{1} << 27;

}  // namespace dbus1
