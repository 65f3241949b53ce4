// The texts of the generated files. The same plan always gives the same bytes.
//
//   <stem>.h            per interface: the abstract class a server derives from (never
//                       edited: regenerate it) and the declaration bound to it
//   <stem>_server.h     per interface: the server's typed signal and change emitter
//   <stem>_proxy.h/.cpp per interface: the client's proxy, a named function per method
//                       (and its asynchronous form), signal and property
#pragma once

#include <string>

#include "plan.h"

namespace codegen {

std::string DeclHeader(const FilePlan& f);
std::string ServerHeader(const FilePlan& f);
std::string ProxyHeader(const FilePlan& f);
std::string ProxySource(const FilePlan& f);

}  // namespace codegen
