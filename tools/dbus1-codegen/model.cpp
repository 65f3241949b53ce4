/*
 * Loads an introspection XML file and builds the model the generator works from, checking names
 * and types on the way. ReadFile hands the root node to a Reader, which descends through nodes,
 * interfaces and members and appends each item only once it has passed its checks. The first
 * failure is recorded as text in the Reader, and false returns carry it up to ReadFile, which then
 * gives back an empty File with that text. The signature check is a recursive parser that
 * IsSingleType also offers to other code.
 */
#include "model.h"

#include <fmt/format.h>

#include <pugixml.hpp>

namespace codegen {

namespace {

constexpr char kEmitsAnnotation[] = "org.freedesktop.DBus.Property.EmitsChangedSignal";

// One complete type from `pos`; false when there is none. `depth` counts the containers.
bool skipType(const std::string& s, size_t& pos, int arrays, int structs) {
  // Both counts start at 0, so 32 nested arrays pass and a 33rd fails; the same limit holds
  // separately for structs. This also bounds the recursion.
  if (pos >= s.size() || arrays > 32 || structs > 32) return false;
  char c = s[pos++];
  switch (c) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't':
    case 'd': case 's': case 'o': case 'g': case 'h': case 'v':
      return true;
    case 'a':
      if (pos < s.size() && s[pos] == '{') {
        ++pos;
        // A dictionary key has to be a basic type, so containers and 'v' are refused.
        if (pos >= s.size() || std::string("ybnqiuxtdsogh").find(s[pos]) == std::string::npos) return false;
        ++pos;
        // A dictionary entry counts towards both limits, as an array and as a struct.
        if (!skipType(s, pos, arrays + 1, structs + 1)) return false;
        // Exactly one value may follow the key: in "a{sii}" the second 'i' stands where '}' is
        // due, so the type is refused.
        return pos < s.size() && s[pos++] == '}';
      }
      return skipType(s, pos, arrays + 1, structs);
    case '(': {
      // An empty struct "()" is invalid, and the loop below would otherwise accept it.
      if (pos < s.size() && s[pos] == ')') return false;
      while (pos < s.size() && s[pos] != ')')
        if (!skipType(s, pos, arrays, structs + 1)) return false;
      return pos < s.size() && s[pos++] == ')';
    }
    default:
      return false;
  }
}

// Takes 1 to 255 ASCII letters, digits and '_', with no digit first. Interface names apply it to
// each of their parts.
bool isMemberName(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool isInterfaceName(const std::string& s) {
  if (s.size() > 255) return false;
  size_t parts = 0, start = 0;
  // Running to s.size() inclusive lets the end of the text close the last part as a dot would.
  // "a..b" fails on its empty middle part, and "org" fails because it has one part only.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (!isMemberName(s.substr(start, i - start))) return false;
      ++parts;
      start = i + 1;
    }
  }
  return parts >= 2;
}

// Looks at direct children only, so an interface's lookup does not pick up the annotations of its
// properties. The empty result for a missing annotation makes readEmits keep the default.
std::string emitsOf(const pugi::xml_node& e) {
  for (auto a : e.children("annotation"))
    if (std::string(a.attribute("name").value()) == kEmitsAnnotation) return a.attribute("value").value();
  return "";
}

// Holds the state of one file's walk: the path that prefixes messages and the first error found.
struct Reader {
  std::string path;
  std::string err;

  // Returns false so that a check can report and leave in one statement; a text already recorded
  // is kept.
  bool fail(const std::string& where, const std::string& what) {
    if (err.empty()) err = fmt::format("{}: {}: {}", path, where, what);
    return false;
  }

  // A null `out` marks a signal, whose arguments all go to `in` and may only have the direction
  // "out" or none. For a method, a missing direction means "in".
  bool readArgs(const pugi::xml_node& e, const std::string& where, std::vector<Arg>* in, std::vector<Arg>* out) {
    size_t index = 0;
    for (auto a : e.children("arg")) {
      Arg arg{a.attribute("name").value(), a.attribute("type").value()};
      // The index runs over both directions: an unnamed output that follows one input becomes
      // "arg1", not "arg0".
      if (arg.name.empty()) arg.name = fmt::format("arg{}", index);
      ++index;
      if (!IsSingleType(arg.type)) return fail(where, fmt::format("argument {} has the invalid type \"{}\"", arg.name, arg.type));
      std::string dir = a.attribute("direction").value();
      if (out == nullptr) {
        if (!dir.empty() && dir != "out") return fail(where, fmt::format("signal argument {} has direction \"{}\"", arg.name, dir));
        in->push_back(std::move(arg));
      } else if (dir.empty() || dir == "in") {
        in->push_back(std::move(arg));
      } else if (dir == "out") {
        out->push_back(std::move(arg));
      } else {
        return fail(where, fmt::format("argument {} has the direction \"{}\"", arg.name, dir));
      }
    }
    return true;
  }

  // Empty text leaves `out` untouched, so the caller must set it to the default beforehand.
  bool readEmits(const std::string& text, const std::string& where, Emits& out) {
    if (text.empty()) return true;
    if (text == "true") out = Emits::True;
    else if (text == "invalidates") out = Emits::Invalidates;
    else if (text == "const") out = Emits::Const;
    else if (text == "false") out = Emits::False;
    else return fail(where, fmt::format("EmitsChangedSignal \"{}\" is none of true, invalidates, const, false", text));
    return true;
  }

  bool readInterface(const pugi::xml_node& e, Interface& i) {
    i.name = e.attribute("name").value();
    if (!isInterfaceName(i.name)) return fail("interface", fmt::format("\"{}\" is not an interface name", i.name));
    // The interface's annotation replaces this default, and each property starts from the result
    // before its own annotation is read.
    Emits defaultEmits = Emits::True;
    if (!readEmits(emitsOf(e), i.name, defaultEmits)) return false;
    for (auto m : e.children("method")) {
      Method method{m.attribute("name").value(), {}, {}};
      std::string where = i.name + "." + method.name;
      if (!isMemberName(method.name)) return fail(i.name, fmt::format("\"{}\" is not a method name", method.name));
      if (!readArgs(m, where, &method.in, &method.out)) return false;
      i.methods.push_back(std::move(method));
    }
    for (auto s : e.children("signal")) {
      Signal signal{s.attribute("name").value(), {}};
      if (!isMemberName(signal.name)) return fail(i.name, fmt::format("\"{}\" is not a signal name", signal.name));
      if (!readArgs(s, i.name + "." + signal.name, &signal.args, nullptr)) return false;
      i.signals.push_back(std::move(signal));
    }
    for (auto p : e.children("property")) {
      Property prop{p.attribute("name").value(), p.attribute("type").value(), Access::Read, defaultEmits};
      std::string where = i.name + "." + prop.name;
      if (!isMemberName(prop.name)) return fail(i.name, fmt::format("\"{}\" is not a property name", prop.name));
      if (!IsSingleType(prop.type)) return fail(where, fmt::format("the invalid type \"{}\"", prop.type));
      std::string access = p.attribute("access").value();
      // Access has no default: a missing attribute reads as empty text and ends in the error
      // below.
      if (access == "read") prop.access = Access::Read;
      else if (access == "write") prop.access = Access::Write;
      else if (access == "readwrite") prop.access = Access::ReadWrite;
      else return fail(where, fmt::format("access \"{}\" is none of read, write, readwrite", access));
      if (!readEmits(emitsOf(p), where, prop.emits)) return false;
      i.properties.push_back(std::move(prop));
    }
    return true;
  }

  // A node's own interfaces are added before those of its child nodes, at every depth.
  bool readNode(const pugi::xml_node& n, File& f) {
    for (auto e : n.children("interface")) {
      Interface i;
      if (!readInterface(e, i)) return false;
      f.interfaces.push_back(std::move(i));
    }
    for (auto c : n.children("node"))
      if (!readNode(c, f)) return false;
    return true;
  }
};

}  // namespace

bool IsStandardInterface(const std::string& name) {
  return name == "org.freedesktop.DBus.Introspectable" || name == "org.freedesktop.DBus.Properties" ||
         name == "org.freedesktop.DBus.Peer";
}

bool IsSingleType(const std::string& sig) {
  size_t pos = 0;
  // The second condition refuses trailing types: "ii" parses one 'i' and stops at 1 of 2.
  return skipType(sig, pos, 0, 0) && pos == sig.size();
}

std::pair<File, std::string> ReadFile(const std::string& path) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) return {{}, fmt::format("{}: {} (at byte {})", path, r.description(), r.offset)};
  File f;
  f.path = path;
  Reader reader{path, {}};
  auto root = doc.child("node");
  if (!root) return {{}, fmt::format("{}: no <node> element", path)};
  if (!reader.readNode(root, f)) return {{}, reader.err};
  return {std::move(f), {}};
}

}  // namespace codegen
