// The bus connection of the project's command-line tools.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "dbus1/conn/conn.h"

namespace zvtool {

// The bus at `address`, authenticated and greeted; the shared system bus without one.
std::pair<dbus1::ConnPtr, dbus1::Err> connectBus(const std::optional<std::string>& address);

}  // namespace zvtool
