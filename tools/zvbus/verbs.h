// The verbs of zvbus. Each takes the arguments after the verb and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace zvbus {

int verbEncode(const std::vector<std::string>& args);
int verbDecode(const std::vector<std::string>& args);
int verbCall(const std::vector<std::string>& args);
int verbGet(const std::vector<std::string>& args);
int verbMonitor(const std::vector<std::string>& args);

}  // namespace zvbus
