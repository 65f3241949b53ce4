// Introspection data: the records of an object's description, the standard description of
// org.freedesktop.DBus.Introspectable, and the document that "Introspect" answers with.
#pragma once

#include <string>
#include <vector>

namespace dbus1::introspect {

struct Annotation {
  std::string Name;
  std::string Value;
};

struct Arg {
  std::string Name;       // left out of the document when empty
  std::string Type;       // a signature
  std::string Direction;  // "in", "out", or empty (left out)
};

struct Method {
  std::string Name;
  std::vector<Arg> Args;
  std::vector<Annotation> Annotations;
};

struct Signal {
  std::string Name;
  std::vector<Arg> Args;
  std::vector<Annotation> Annotations;
};

struct Property {
  std::string Name;
  std::string Type;
  std::string Access;  // "read", "write" or "readwrite"
  std::vector<Annotation> Annotations;
};

struct Interface {
  std::string Name;
  std::vector<Method> Methods;
  std::vector<Signal> Signals;
  std::vector<Property> Properties;
  std::vector<Annotation> Annotations;
};

struct Node {
  std::string Name;  // left out of the document when empty
  std::vector<Interface> Interfaces;
  std::vector<Node> Children;
};

// The document type declaration every introspection document begins with.
extern const char* const IntrospectDeclarationString;

// The description of org.freedesktop.DBus.Introspectable.
const Interface& IntrospectData();

// The introspection document of `node`: the document type declaration directly followed by
// the node as XML without declaration, indentation or line breaks, every element with an
// end tag of its own. The Introspectable description is added when the node lacks it.
std::string NewIntrospectable(const Node& node);

}  // namespace dbus1::introspect
