// The reader thread: receives every message and routes it.
#include <memory>
#include <system_error>
#include <thread>

#include "dbus1/conn.h"
#include "dbus1/default_handler.h"
#include "dbus1/headers.h"

namespace dbus1 {

void Conn::inWorker() {
  for (;;) {
    auto [msg, err] = transport->ReadMessage();
    if (err) {
      if (err.as<InvalidMessageError>()) continue;
      // Closing first makes every later send see a closed connection, so no call can be
      // registered after the pending ones were failed.
      Close();
      calls.finalizeAllWithError(err);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(eavesdroppedLck);
      if (eavesdropped) {
        eavesdropped.trySend(std::move(msg));  // dropped when the queue is full
        continue;
      }
    }
    std::string dest = headerText(msg, FieldDestination);
    if (!dest.empty() && names.uniqueNameIsKnown() && !names.isKnownName(dest)) continue;

    switch (msg.Type) {
      case TypeMethodCall:
        startCall(std::move(msg));
        break;
      case TypeMethodReply:
        serialGen->RetireSerial(calls.handleReply(msg));
        break;
      case TypeError:
        serialGen->RetireSerial(calls.handleDBusError(msg));
        break;
      case TypeSignal:
        handleSignal(msg);
        break;
      default:
        break;
    }
  }
}

void Conn::startCall(Message msg) {
  auto m = std::make_shared<const Message>(std::move(msg));
  try {
    std::thread([self = shared_from_this(), m] { self->handleCall(*m); }).detach();
  } catch (const std::system_error&) {
    // The process has no thread to give (its thread or memory limit): the call is refused,
    // and the reader, with every later call, goes on.
    sendError(ErrMsgLimitsExceeded(), headerText(*m, FieldSender), m->Serial());
  }
}

void Conn::handleSignal(const Message& msg) {
  std::string iface = headerText(msg, FieldInterface);
  std::string member = headerText(msg, FieldMember);
  std::string sender = headerText(msg, FieldSender);
  if (iface == "org.freedesktop.DBus" && sender == "org.freedesktop.DBus") {
    // The bus always names the name as a text. Anything else (only a peer that is not a
    // bus could send it) changes nothing here.
    bool text = !msg.Body.empty() && !msg.Body[0].empty() && msg.Body[0].type() == types::string();
    if (member == "NameLost" && text) names.loseName(msg.Body[0].str());
    if (member == "NameAcquired" && text) names.acquireName(msg.Body[0].str());
  }
  dbus1::Signal s{sender, headerPath(msg, FieldPath), iface + "." + member, msg.Body};
  signalHandler->DeliverSignal(iface, member, s);
}

}  // namespace dbus1
