// Where zv4471ctl's results go: text lines, or one JSON object per line with --json.
// Results and events go to standard output; errors go to standard error as text, or to
// standard output as {"event":"error","message":...} objects with --json.
#pragma once

#include <iostream>
#include <string>

#include "dbus1/base/err.h"
#include "json_line.h"

namespace zvctl {

class Output {
 public:
  Output(bool json, std::ostream& out = std::cout, std::ostream& err = std::cerr)
      : json_(json), out_(out), err_(err) {}

  bool json() const { return json_; }
  std::ostream& out() { return out_; }

  void emit(const JsonLine& line) { out_ << line.str() << std::endl; }
  void text(const std::string& line) { out_ << line << std::endl; }
  // A problem in either form; with JSON, `fields` are added after the message.
  void error(const std::string& message, const JsonLine& fields = JsonLine());
  // Reports a failed request and gives the exit status for it: the service's own text
  // for its refusals (status 3; status 7 for the authorisation's, with a hint when polkit
  // needed a password nobody asked for), the bus's text when it or the service cannot be
  // reached (status 4).
  int fail(const dbus1::Err& err);

 private:
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace zvctl
