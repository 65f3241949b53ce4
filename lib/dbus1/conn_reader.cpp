// The reading threads: receive every message and route it; a method call is answered by the
// thread that read it, with a standby ready to take over reading (reader_pool.h).
#include <optional>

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
  return threads.start([self = shared_from_this(), standby] {
    if (!standby || self->readers.standBy()) self->inWorker();
  });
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
  while (awaitReadingTurn()) {  // false: a caller met the end of the stream
    auto [msg, err] = transport->ReadMessage();
    if (!err) {
      if (route(msg)) return std::move(msg);
    } else if (readErrorEnds(err)) {
      break;
    }
  }
  readers.end();
  readerDone.Fire();
  return std::nullopt;
}

bool Conn::awaitReadingTurn() {
  std::unique_lock<std::mutex> lk(readLck);
  if (reading == Reading::Pool) {
    if (readingWanted()) {
      poolWanted = false;
      return true;
    }
    reading = Reading::Nobody;  // nothing pending: the socket is lent to the next caller
  }
  // Callers read for themselves while they come one after another; once none has read for
  // a whole tick the reading thread takes the socket back, so a call or a signal that
  // comes between calls waits no more than about two ticks.
  uint64_t seen = ~lent;
  for (;;) {
    if (readingEnded) return false;
    if (reading == Reading::Nobody && (poolWanted || alwaysRead.load() || lent == seen)) break;
    seen = lent;
    readCv.wait_for(lk, kLendTick);
  }
  reading = Reading::Pool;
  poolWanted = false;
  return true;
}

bool Conn::readingWanted() { return alwaysRead.load() || poolWanted || !calls.empty(); }

void Conn::wantMessages() {
  std::lock_guard<std::mutex> lk(readLck);
  alwaysRead.store(true);
  readCv.notify_all();
}

void Conn::needReading() {
  std::lock_guard<std::mutex> lk(readLck);
  // A reader reads on while calls are pending; a caller leaving wakes the reading thread.
  if (reading != Reading::Nobody) return;
  poolWanted = true;
  readCv.notify_all();
}

void Conn::readToTheEnd() {
  std::lock_guard<std::mutex> lk(readLck);
  poolWanted = true;
  readCv.notify_all();
}

bool Conn::readFor(const CallQueue& done) {
  {
    std::lock_guard<std::mutex> lk(readLck);
    if (alwaysRead.load() || reading != Reading::Nobody || readingEnded) return false;
    reading = Reading::Caller;
    ++lent;
  }
  readingFor = this;
  struct Leave {
    ~Leave() { readingFor = nullptr; }
  } leave;
  for (;;) {
    auto [msg, err] = transport->ReadMessage();
    if (err) {
      if (!readErrorEnds(err)) {
        if (done.size() > 0) break;  // a refused reply may have been this caller's
        continue;
      }
      // failOnReadError has failed this caller's call too.
      // The reading thread ends reading (it fires readerDone).
      std::lock_guard<std::mutex> lk(readLck);
      readingEnded = true;
      reading = Reading::Nobody;
      readCv.notify_all();
      return true;
    }
    // Calls to us are answered at once: on such a connection only the default handler
    // answers them (the peer interface, introspection).
    if (route(msg)) handleCall(msg);
    if (done.size() > 0) break;
  }
  std::lock_guard<std::mutex> lk(readLck);
  reading = Reading::Nobody;
  if (readingWanted()) {
    poolWanted = true;  // calls of other threads are still pending
    readCv.notify_all();
  }
  return true;
}

void Conn::failOnReadError(const Err& err) {
  {
    std::lock_guard<std::mutex> lk(endLck);
    if (!closedByUs && !endReason) endReason = err;
  }
  // Closing first makes every later send see a closed connection, so no call can be
  // registered after the pending ones were failed.
  Close();
  calls.finalizeAllWithError(err.as<FramingError>() ? ErrClosed() : err);
}

bool Conn::readErrorEnds(const Err& err) {
  if (!err.as<InvalidMessageError>() || err.as<FramingError>()) {
    failOnReadError(err);
    return true;
  }
  // Refused on its own: the stream is in step, and reading goes on.
  if (const auto* refused = err.as<RefusedMessageError>()) {
    const RefusedMessageError::Origin& o = refused->origin;
    if (o.type == TypeMethodCall && !(o.flags & FlagNoReplyExpected)) {
      sendError(ErrMsgDescriptorsLost(), o.sender, o.serial);
    } else if (o.type == TypeMethodReply || o.type == TypeError) {
      calls.fail(o.replySerial, ErrMsgDescriptorsLost());
      serialGen->RetireSerial(o.replySerial);
    }
  }
  return false;
}

bool Conn::route(Message& msg) {
  {
    std::lock_guard<std::mutex> lk(eavesdroppedLck);
    if (eavesdropped) {
      eavesdropped.trySend(std::move(msg));  // dropped when the queue is full
      return false;
    }
  }
  std::string dest = headerText(msg, FieldDestination);
  if (!dest.empty() && names.uniqueNameIsKnown() && !names.isKnownName(dest)) return false;

  switch (msg.Type) {
    case TypeMethodCall:
      return true;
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
  return false;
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
  dbus1::Signal s{sender, headerPath(msg, FieldPath), iface + "." + member, msg.Body, msg.FDs};
  signalHandler->DeliverSignal(iface, member, s);
}

}  // namespace dbus1
