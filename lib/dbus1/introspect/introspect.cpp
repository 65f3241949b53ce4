/*
 * Turns a tree of description records into introspection XML. NewIntrospectable chooses the tree
 * to write, the write helpers walk it depth first into a pugixml document, and that document is
 * serialised behind the fixed doctype string. Names, signatures and access words go in as given,
 * with no check of their form.
 */
#include "dbus1/introspect/introspect.h"

#include <sstream>

#include <pugixml.hpp>

#include "dbus1/base/fatal.h"
#include "dbus1/base/immortal.h"

namespace dbus1::introspect {

const char* const IntrospectDeclarationString =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

const Interface& IntrospectData() {
  // Built on the first call and shared by later ones. In the Arg, the first "out" is the
  // argument's name and the last its direction.
  static const immortal<Interface> data(Interface{
      "org.freedesktop.DBus.Introspectable",
      {Method{"Introspect", {Arg{"out", "s", "out"}}, {}}},
      {},
      {},
      {},
  });
  return *data;
}

namespace {

void attr(pugi::xml_node& e, const char* name, const std::string& value) {
  // Passing c_str() means that text after an embedded NUL is dropped.
  e.append_attribute(name).set_value(value.c_str());
}
void optAttr(pugi::xml_node& e, const char* name, const std::string& value) {
  if (!value.empty()) attr(e, name, value);
}

void writeAnnotations(pugi::xml_node& parent, const std::vector<Annotation>& list) {
  for (const auto& a : list) {
    auto e = parent.append_child("annotation");
    attr(e, "name", a.Name);
    attr(e, "value", a.Value);
  }
}

void writeArgs(pugi::xml_node& parent, const std::vector<Arg>& args) {
  for (const auto& a : args) {
    auto e = parent.append_child("arg");
    optAttr(e, "name", a.Name);
    attr(e, "type", a.Type);
    optAttr(e, "direction", a.Direction);
  }
}

// One template serves Method and Signal, separate types that share the Name, Args and Annotations
// members used here.
template <class M>
void writeMember(pugi::xml_node& parent, const char* element, const M& m) {
  auto e = parent.append_child(element);
  attr(e, "name", m.Name);
  writeArgs(e, m.Args);
  writeAnnotations(e, m.Annotations);
}

void writeInterface(pugi::xml_node& parent, const Interface& i) {
  auto e = parent.append_child("interface");
  attr(e, "name", i.Name);
  for (const auto& m : i.Methods) writeMember(e, "method", m);
  for (const auto& s : i.Signals) writeMember(e, "signal", s);
  for (const auto& p : i.Properties) {
    auto pe = e.append_child("property");
    attr(pe, "name", p.Name);
    attr(pe, "type", p.Type);
    attr(pe, "access", p.Access);
    writeAnnotations(pe, p.Annotations);
  }
  writeAnnotations(e, i.Annotations);
}

void writeNode(pugi::xml_node& parent, const Node& n) {
  auto e = parent.append_child("node");
  optAttr(e, "name", n.Name);
  for (const auto& i : n.Interfaces) writeInterface(e, i);
  for (const auto& c : n.Children) writeNode(e, c);
}

}  // namespace

std::string NewIntrospectable(const Node& node) {
  const Node* n = &node;
  Node withStandard;
  bool hasIntrospectable = false;
  // Only the root's interfaces are searched; child nodes are written without the addition.
  for (const auto& i : node.Interfaces)
    if (i.Name == IntrospectData().Name) hasIntrospectable = true;
  if (!hasIntrospectable) {
    // The caller's node is const, so the addition goes into a deep copy, made only when needed.
    // The copy is declared outside this block because n still points to it during writing.
    withStandard = node;
    withStandard.Interfaces.push_back(IntrospectData());
    n = &withStandard;
  }

  pugi::xml_document doc;
  writeNode(doc, *n);
  std::ostringstream out;
  out << IntrospectDeclarationString;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  if (!out) fatal("introspect: writing the document failed");
  return out.str();
}

}  // namespace dbus1::introspect
