// Errors as values.
//
// `Err` is the library's error value: empty on success, otherwise a shared, immutable
// `ErrorInfo` that knows its text. Concrete error kinds (signature, format, invalid
// message, storage, bus errors) derive from ErrorInfo, so callers test for a kind with
// `err.as<Kind>()` and read its fields.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace dbus1 {

class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  // The error's text, as shown to people and sent in error replies.
  virtual std::string message() const = 0;
};

// A plain error: just a text.
class PlainError : public ErrorInfo {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class [[nodiscard]] Err {
 public:
  Err() = default;
  Err(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}  // NOLINT: implicit by design

  template <class E, class... A>
  static Err make(A&&... args) {
    return Err(std::make_shared<const E>(std::forward<A>(args)...));
  }
  static Err plain(std::string text) { return make<PlainError>(std::move(text)); }

  explicit operator bool() const { return info_ != nullptr; }
  std::string message() const { return info_ ? info_->message() : std::string(); }
  const std::shared_ptr<const ErrorInfo>& info() const { return info_; }

  template <class E>
  const E* as() const {
    return dynamic_cast<const E*>(info_.get());
  }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

// Prints the error's text, or "no error" (GoogleTest finds it for its messages).
void PrintTo(const Err& err, std::ostream* os);

}  // namespace dbus1
