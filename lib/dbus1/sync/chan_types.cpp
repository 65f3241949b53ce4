// The queues of plain values built into the library (chan.h).
#include <string>
#include <variant>

#include "dbus1/sync/chan_state.h"

namespace dbus1 {

template class Chan<std::monostate>;
template class Chan<int>;
template class Chan<bool>;
template class Chan<std::string>;

}  // namespace dbus1
