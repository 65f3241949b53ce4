// One JSON object on one line, built member by member in the order added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvctl {

class JsonLine {
 public:
  JsonLine& add(std::string_view key, std::string_view text);
  JsonLine& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  JsonLine& add(std::string_view key, int64_t number);
  JsonLine& add(std::string_view key, int number) { return add(key, static_cast<int64_t>(number)); }
  JsonLine& add(std::string_view key, bool value);
  JsonLine& add(std::string_view key, const std::vector<std::string>& texts);
  // A member whose value is JSON text already (an object or array made elsewhere).
  JsonLine& addRaw(std::string_view key, std::string_view json);
  // The members of `other`, after those added so far.
  JsonLine& append(const JsonLine& other);
  // The object, without a line end.
  std::string str() const { return body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_ = "{";
};

// `text` as a JSON string, quotes included. Control characters, quote and backslash are
// escaped; bytes of 0x80 and above pass through (bus texts are UTF-8).
std::string jsonQuote(std::string_view text);

}  // namespace zvctl
