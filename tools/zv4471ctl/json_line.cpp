/*
 * Builds a JSON object as text in body_, which starts with the opening brace and never holds the
 * final closing one; str() adds that to its result, so members can still be added afterwards. Keys
 * are not checked for duplicates.
 */
#include "json_line.h"

#include <fmt/format.h>

namespace zvctl {

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a byte of 0x80 or above would be negative and pass the test for less
    // than 0x20; the cast keeps UTF-8 bytes out of the escapes.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

void JsonLine::key(std::string_view k) {
  // A length of 1 is the opening brace alone, so the first member gets no comma.
  if (body_.size() > 1) body_ += ",";
  body_ += jsonQuote(k);
  body_ += ":";
}

JsonLine& JsonLine::add(std::string_view k, std::string_view text) {
  key(k);
  body_ += jsonQuote(text);
  return *this;
}

JsonLine& JsonLine::add(std::string_view k, int64_t number) {
  key(k);
  body_ += std::to_string(number);
  return *this;
}

JsonLine& JsonLine::add(std::string_view k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::add(std::string_view k, const std::vector<std::string>& texts) {
  key(k);
  body_ += "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) body_ += ",";
    body_ += jsonQuote(texts[i]);
  }
  body_ += "]";
  return *this;
}

JsonLine& JsonLine::append(const JsonLine& other) {
  if (other.body_.size() <= 1) return *this;
  if (body_.size() > 1) body_ += ",";
  // Skips the other object's opening brace: {"a":1 followed by {"b":2 becomes {"a":1,"b":2.
  body_ += other.body_.substr(1);
  return *this;
}

JsonLine& JsonLine::addRaw(std::string_view k, std::string_view json) {
  key(k);
  body_ += json;
  return *this;
}

}  // namespace zvctl
