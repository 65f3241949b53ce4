// Every C++ name the generated code declares for the interfaces of one run, decided once
// (escaped, and checked for clashes) before anything is written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model.h"

namespace codegen {

struct MethodNames {
  std::string fn;      // the abstract class's member function
  std::string call;    // the proxy's call
  std::string async;   // the proxy's asynchronous call
  std::string decl;    // the declaration's static member
  std::vector<std::string> in;  // parameter names
};
struct SignalNames {
  std::string decl;
  std::string subscribe;  // the proxy's
  std::string emit;       // the server's emitter
  std::vector<std::string> args;
};
struct PropertyNames {
  // The abstract class's getter P() const and setter P(value), and the proxy's P(deadline)
  // and P(value, deadline): one name, overloaded; empty where the access has none.
  std::string get, set;
  std::string decl;
  std::string proxyGet, proxySet, proxyWatch;
  std::string changed;    // the server's emitter (rule true or invalidates)
};

struct InterfacePlan {
  const Interface* iface = nullptr;
  std::string cls;      // the abstract class a server derives from
  std::string decl;     // the declaration
  std::string proxy;    // the client's proxy
  std::string emitter;  // the server's signal and change emitter
  std::vector<MethodNames> methods;
  std::vector<SignalNames> signals;
  std::vector<PropertyNames> properties;
};

struct FilePlan {
  const File* file = nullptr;
  std::string stem;  // the output files' names begin with it
  std::string ns;    // the C++ namespace ("a::b")
  std::vector<InterfacePlan> interfaces;
};

// The names for `files`, all in namespace `ns` when it is given, else each file's in a
// namespace named after the file. An error names the clash.
std::pair<std::vector<FilePlan>, std::string> Plan(const std::vector<File>& files, const std::string& ns);

}  // namespace codegen
