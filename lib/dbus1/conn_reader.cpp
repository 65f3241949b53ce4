// The reading threads: receive every message and route it; a method call is answered by the
// thread that read it, with a standby ready to take over reading (reader_pool.h).
#include <optional>
#include <system_error>
#include <thread>

#include "dbus1/conn.h"
#include "dbus1/default_handler.h"
#include "dbus1/headers.h"

namespace dbus1 {

namespace {
// The connection this thread reads for right now, if any.
thread_local const Conn* readingFor = nullptr;
// The connection whose call this reading thread answers right now, and the call's turn.
thread_local const Conn* answeringFor = nullptr;
thread_local uint64_t answeringTurn = 0;
}  // namespace

bool Conn::onReadingThread() const { return readingFor == this; }

void Conn::beforeWaiting() {
  if (answeringFor == this) readers.takeOverNow(answeringTurn);
}

bool Conn::startReader(bool standby) {
  try {
    std::thread([self = shared_from_this(), standby] {
      if (!standby || self->readers.standBy()) self->inWorker();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // the process's thread or memory limit
  }
}

void Conn::inWorker() {
  for (;;) {
    std::optional<Message> call = readUntilCall();
    if (!call) return;  // reading has ended
    readerPool::Call turn = readers.beginCall();
    if (turn.needStandby && !startReader(true)) {
      // No thread could stand by to take over reading should this call take long: the
      // call is refused, and this thread reads on, so every later call is still answered.
      readers.standbyFailed();
      readers.endCall(turn.turn);
      sendError(ErrMsgLimitsExceeded(), headerText(*call, FieldSender), call->Serial());
      continue;
    }
    answeringFor = this;
    answeringTurn = turn.turn;
    handleCall(*call);
    answeringFor = nullptr;
    call.reset();
    if (readers.endCall(turn.turn)) continue;  // still the reading thread
    // The standby took over reading while the call ran: stand by in its place (or wait to
    // be the next standby), or end.
    if (!readers.awaitStandby() || !readers.standBy()) return;
  }
}

std::optional<Message> Conn::readUntilCall() {
  readingFor = this;
  struct Leave {
    ~Leave() { readingFor = nullptr; }
  } leave;
  for (;;) {
    auto [msg, err] = transport->ReadMessage();
    if (err) {
      if (err.as<InvalidMessageError>()) continue;
      // Closing first makes every later send see a closed connection, so no call can be
      // registered after the pending ones were failed.
      Close();
      calls.finalizeAllWithError(err);
      readers.end();
      readerDone.Fire();
      return std::nullopt;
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
        return std::move(msg);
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
