// Values written on the command line in the argument syntax of `busctl call`:
// an array is its element count followed by the elements, a dictionary its entry count
// followed by key and value pairs, a variant its signature followed by its value,
// structure fields inline, booleans as true/false.
#pragma once

#include <string>
#include <vector>

#include "dbus1/err.h"
#include "dbus1/value.h"

namespace zvbus {

// Parses the arguments `args` against `signature` into one value per complete type.
// Every argument must be used.
dbus1::Err parseArgs(const std::string& signature, const std::vector<std::string>& args,
                     dbus1::Value::List& out);

}  // namespace zvbus
