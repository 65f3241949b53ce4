// C++ names for what the XML names: keywords escaped, clashes found.
#pragma once

#include <map>
#include <set>
#include <string>

namespace codegen {

// `name` as a C++ identifier: a keyword, an identifier reserved to the implementation
// (one with "__", or "_" and a capital first) or one of `taken` gets a trailing '_'.
std::string Escape(const std::string& name, const std::set<std::string>& taken = {});

// A text made an identifier: characters other than letters, digits and '_' become '_',
// and a leading digit gets a '_' before it; then escaped.
std::string Identifier(const std::string& text);

// The identifiers one generated scope declares. A second use of one is a clash, reported
// with both origins.
class Scope {
 public:
  explicit Scope(std::string what) : what_(std::move(what)) {}
  // Adds `id`, made for `origin` ("method Frob", "the setter of property Level"); false
  // (and error() says why) when another origin made it already.
  bool Add(const std::string& id, const std::string& origin);
  const std::string& Error() const { return error_; }

 private:
  std::string what_;
  std::map<std::string, std::string> ids_;  // identifier -> origin
  std::string error_;
};

}  // namespace codegen
