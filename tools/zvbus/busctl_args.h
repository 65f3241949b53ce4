// Values written on the command line in the argument syntax of `busctl call`:
// an array is its element count followed by the elements, a dictionary its entry count
// followed by key and value pairs, a variant its signature followed by its value,
// structure fields inline, booleans as true/false.
//
// A descriptor ("h") is a descriptor number of this process ("0" is its standard input)
// or a path, opened for reading ("./0" for a file named 0); the descriptor itself goes
// with the message. Where no descriptor can go (message bytes alone), "h" is refused.
#pragma once

#include <string>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/fd.h"
#include "dbus1/wire/value.h"

namespace zvbus {

// Parses the arguments `args` against `signature` into one value per complete type.
// Every argument must be used. Descriptors opened for "h" arguments are kept in
// `opened`; without it "h" is refused. Errors name the argument at fault, counted from 1
// after the signature.
dbus1::Err parseArgs(const std::string& signature, const std::vector<std::string>& args,
                     dbus1::Value::List& out, std::vector<dbus1::UniqueFD>* opened = nullptr);

}  // namespace zvbus
