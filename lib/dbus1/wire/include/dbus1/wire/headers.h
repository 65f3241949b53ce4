// Reading and writing single header fields of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dbus1/wire/message.h"

namespace dbus1 {

// The field's text when it holds a text, else empty.
std::string headerText(const Message& msg, HeaderField field);
// The field's object path when it holds one, else empty.
ObjectPath headerPath(const Message& msg, HeaderField field);
// The field's unsigned 32-bit value when it holds one.
std::optional<uint32_t> headerUint32(const Message& msg, HeaderField field);

void setHeaderText(Message& msg, HeaderField field, std::string_view text);
void setHeaderPath(Message& msg, const ObjectPath& path);
void setHeaderUint32(Message& msg, HeaderField field, uint32_t value);
void setHeaderSignature(Message& msg, const Signature& sig);

}  // namespace dbus1
