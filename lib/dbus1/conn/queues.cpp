// The queues of messages (MessageQueue) and of completed calls (CallQueue), built into
// the library.
#include "dbus1/conn/object.h"
#include "dbus1/sync/chan_state.h"
#include "dbus1/wire/message.h"

namespace dbus1 {

template class Chan<Message>;
template class Chan<std::shared_ptr<Call>>;

}  // namespace dbus1
