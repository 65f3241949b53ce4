/*
 * Parses introspection XML with pugixml and flattens one interface into indented text lines, so
 * that two documents can be compared as plain strings. The interface is searched for through
 * nested nodes, then methods, signals and properties are written as three groups, each in document
 * order. Defaults are filled in on the way, so an omitted attribute and its spelled-out default
 * read the same.
 */
#include "introspection_form.h"

#include <fstream>
#include <sstream>

#include <pugixml.hpp>

namespace codegen_test {

namespace {

// Looks at direct children only, so an interface's own annotation is never confused with one on
// its properties.
std::string emitsOf(const pugi::xml_node& e) {
  for (auto a : e.children("annotation"))
    if (std::string(a.attribute("name").value()) == "org.freedesktop.DBus.Property.EmitsChangedSignal")
      return a.attribute("value").value();
  return "";
}

void args(std::ostringstream& out, const pugi::xml_node& m, const char* defaultDirection) {
  int index = 0;
  for (auto a : m.children("arg")) {
    std::string name = a.attribute("name").value();
    if (name.empty()) name = "arg" + std::to_string(index);
    // Named arguments count too: an unnamed one after a named first becomes "arg1".
    ++index;
    std::string dir = a.attribute("direction").value();
    if (dir.empty()) dir = defaultDirection;
    out << "    " << dir << " " << name << " " << a.attribute("type").value() << "\n";
  }
}

// Depth-first: a node's own interfaces win over those of its children, and an empty handle means
// no match.
pugi::xml_node findInterface(const pugi::xml_node& n, const std::string& iface) {
  for (auto i : n.children("interface"))
    if (iface == i.attribute("name").value()) return i;
  for (auto c : n.children("node"))
    if (auto i = findInterface(c, iface)) return i;
  return {};
}

}  // namespace

std::string InterfaceForm(const std::string& xml, const std::string& iface) {
  pugi::xml_document doc;
  // Non-empty, so a parse failure differs from a missing interface.
  if (!doc.load_string(xml.c_str())) return "unreadable XML";
  auto i = findInterface(doc.child("node"), iface);
  if (!i) return "";
  std::string defaultEmits = emitsOf(i);
  if (defaultEmits.empty()) defaultEmits = "true";
  std::ostringstream out;
  out << "interface " << iface << "\n";
  for (auto m : i.children("method")) {
    out << "  method " << m.attribute("name").value() << "\n";
    args(out, m, "in");
  }
  for (auto s : i.children("signal")) {
    out << "  signal " << s.attribute("name").value() << "\n";
    args(out, s, "out");
  }
  for (auto p : i.children("property")) {
    std::string emits = emitsOf(p);
    out << "  property " << p.attribute("name").value() << " " << p.attribute("type").value() << " "
        << p.attribute("access").value() << " emits " << (emits.empty() ? defaultEmits : emits) << "\n";
  }
  return out.str();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace codegen_test
