// The interfaces of introspection XML files, as the generator reads them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace codegen {

struct Arg {
  std::string name;  // as in the XML; "argN" (its place among the member's arguments) when absent
  std::string type;  // a single complete type
};

struct Method {
  std::string name;
  std::vector<Arg> in, out;
};

struct Signal {
  std::string name;
  std::vector<Arg> args;
};

enum class Access { Read, Write, ReadWrite };
enum class Emits { True, Invalidates, Const, False };

struct Property {
  std::string name;
  std::string type;
  Access access = Access::Read;
  Emits emits = Emits::True;  // the property's annotation, else its interface's, else true
};

struct Interface {
  std::string name;
  std::vector<Method> methods;
  std::vector<Signal> signals;
  std::vector<Property> properties;
};

struct File {
  std::string path;
  std::vector<Interface> interfaces;
};

// The interfaces of the file at `path` (in document order, also those of child nodes),
// or the error: the text says the file, the element and what is wrong with it (an
// invalid name or signature, an unknown access or EmitsChangedSignal value).
std::pair<File, std::string> ReadFile(const std::string& path);

// Whether the library serves the interface on every exported object itself and its
// proxies use it underneath: org.freedesktop.DBus.Introspectable, .Properties, .Peer.
bool IsStandardInterface(const std::string& name);

// Whether `sig` is exactly one complete, valid type.
bool IsSingleType(const std::string& sig);

}  // namespace codegen
