// The reading threads: receive every message and route it; a method call (or a signal for
// the program's own handler) is answered by the thread that read it, with a standby ready
// to take over reading, or handed to another thread in a burst (reader_pool.h).
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "conn_impl.h"
#include "dbus1/export/default_handler.h"
#include "dbus1/wire/headers.h"

namespace dbus1 {

namespace {
// The connection this thread reads for right now, if any.
thread_local const Conn* readingFor = nullptr;
// The connection whose call this reading thread answers right now, and the call's turn.
thread_local const Conn* answeringFor = nullptr;
thread_local uint64_t answeringTurn = 0;
}  // namespace

bool connImpl::onReadingThread() const { return readingFor == this; }

void connImpl::beforeWaiting() {
  if (answeringFor == this) readers.takeOverNow(answeringTurn);
}

bool connImpl::startReader(bool standby) {
  return threads.start([self = self(), standby] {
    if (!standby || self->readers.standBy()) self->inWorker();
  });
}

void connImpl::inWorker() {
  for (;;) {
    std::optional<Incoming> in = readUntilWork();
    if (!in) return;  // reading has ended
    // Work that has waited past kInlineBudget already (it came while earlier work ran) goes
    // to another thread, and this one reads on, unless work has been quicker lately than
    // handing it over would be: calls that come together are answered here one after
    // another only while that keeps none of them waiting long.
    const auto start = std::chrono::steady_clock::now();
    const auto since = transport->ReadSince();
    if (since != std::chrono::steady_clock::time_point{} && start - since > kInlineBudget &&
        inlineCostNs.load(std::memory_order_relaxed) > kHandOffCost.count() && handOff(*in))
      continue;
    readerPool::Call turn = readers.beginCall();
    if (turn.needStandby && !startReader(true)) {
      // No thread could stand by to take over reading should the work take long: it is
      // refused, and this thread reads on, so every later message is still read.
      readers.standbyFailed();
      readers.endCall(turn.turn);
      refuseWithoutThread(*in);
      continue;
    }
    answeringFor = this;
    answeringTurn = turn.turn;
    answer(*in);
    answeringFor = nullptr;
    in.reset();
    noteInlineCost(std::chrono::steady_clock::now() - start);
    if (readers.endCall(turn.turn)) continue;  // still the reading thread
    // The standby took over reading meanwhile: run handed work, stand by, or end.
    if (!idle()) return;
  }
}

void connImpl::noteInlineCost(std::chrono::steady_clock::duration took) {
  // A moving average (weight 1/8) of recent work, each sample at most 10 ms so that one
  // long call is soon forgotten.
  const int64_t sample = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), 10'000'000);
  const int64_t old = inlineCostNs.load(std::memory_order_relaxed);
  inlineCostNs.store(old - old / 8 + sample / 8, std::memory_order_relaxed);
}

bool connImpl::idle() {
  for (;;) {
    std::function<void()> job;
    switch (readers.awaitWork(job)) {
      case readerPool::Next::Standby:
        return readers.standBy();
      case readerPool::Next::Job:
        job();
        break;
      case readerPool::Next::End:
        return false;
    }
  }
}

bool connImpl::handOff(Incoming& in) {
  auto work = std::make_shared<Incoming>(std::move(in));
  // The thread that runs the job holds the connection (its own function, or the one a
  // waiting thread runs).
  std::function<void()> job = [this, work] { answer(*work); };
  if (readers.handOff(job)) return true;
  if (threads.start([self = self(), job]() mutable {
        job();
        job = nullptr;  // the message goes now, not when the thread ends
        if (self->idle()) self->inWorker();
      }))
    return true;
  in = std::move(*work);  // no thread took it
  return false;
}

void connImpl::answer(Incoming& in) {
  switch (in.kind) {
    case Incoming::Call:
      handleCall(in.msg);
      break;
    case Incoming::Signal:
      deliverSignal(in.msg);
      break;
    case Incoming::Refusal:
      (void)sendMessage(in.msg);  // a refusal nobody waits for: lost with the connection
      break;
  }
}

void connImpl::refuseWithoutThread(Incoming& in) {
  Message reply;
  if (in.kind == Incoming::Call) {
    if (in.msg.Flags & FlagNoReplyExpected) return;
    reply = errorReply(ErrMsgLimitsExceeded(), kErrorFailed, headerText(in.msg, FieldSender), in.msg.Serial());
  } else if (in.kind == Incoming::Refusal) {
    reply = std::move(in.msg);
  } else {
    return;  // a signal for the program's own handler: dropped
  }
  // Written only if the socket takes it now: a peer that is not reading cannot hold up
  // this thread, the only one left to read.
  (void)outHandler.trySend(reply);
  serialGen->RetireSerial(reply.Serial());  // an error reply is never answered
}

std::optional<connImpl::Incoming> connImpl::readUntilWork() {
  readingFor = this;
  struct Leave {
    ~Leave() { readingFor = nullptr; }
  } leave;
  std::optional<Incoming> work;
  while (awaitReadingTurn(work)) {  // false: a caller met the end of the stream
    if (work) return work;  // handed back by a caller that read it
    auto [msg, err] = transport->ReadMessage();
    if (!err) {
      if (std::optional<Incoming::Kind> kind = route(msg)) return Incoming{*kind, std::move(msg)};
    } else if (readErrorEnds(err, work)) {
      break;
    } else if (work) {
      return work;
    }
  }
  readers.end();
  readerDone.Fire();
  return std::nullopt;
}

bool connImpl::awaitReadingTurn(std::optional<Incoming>& work) {
  std::unique_lock<std::mutex> lk(readLck);
  auto takeHandedBack = [&] {
    if (handedBack.empty()) return;
    work = std::move(handedBack.front());
    handedBack.pop_front();
  };
  if (reading == Reading::Pool) {
    if (readingWanted() && !yieldsToAsker()) {
      poolWanted = false;
      takeHandedBack();
      return true;
    }
    // Nothing pending, or a caller in Await takes over: the socket is lent.
    reading = Reading::Nobody;
    if (asking) {
      lentTo = askingThread;
      asking = {};
    }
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
  lentTo = {};
  takeHandedBack();
  return true;
}

bool connImpl::readingWanted() { return alwaysRead.load() || poolWanted || !handedBack.empty() || !calls.empty(); }

bool connImpl::yieldsToAsker() {
  return asking && asking.size() > 0 && !alwaysRead.load() && !poolWanted && handedBack.empty() &&
         !calls.anyCancellable();
}

void connImpl::wantMessages() {
  std::lock_guard<std::mutex> lk(readLck);
  alwaysRead.store(true);
  readCv.notify_all();
}

void connImpl::needReading() {
  std::lock_guard<std::mutex> lk(readLck);
  // The reading thread reads on while calls are pending.
  if (reading == Reading::Pool) return;
  // The caller reading now wakes the reading thread as it leaves; the caller the socket is
  // lent to reads for its own calls when it comes back.
  if (reading == Reading::Nobody && lentTo == std::this_thread::get_id()) return;
  poolWanted = true;
  if (reading == Reading::Nobody) readCv.notify_all();
}

void connImpl::readToTheEnd() {
  std::lock_guard<std::mutex> lk(readLck);
  poolWanted = true;
  readCv.notify_all();
}

bool connImpl::readFor(const CallQueue& done, Lend after) {
  {
    std::lock_guard<std::mutex> lk(readLck);
    if (alwaysRead.load() || reading != Reading::Nobody || readingEnded || poolWanted || !handedBack.empty())
      return false;
    reading = Reading::Caller;
    lentTo = {};
    ++lent;
  }
  readingFor = this;
  struct Leave {
    ~Leave() { readingFor = nullptr; }
  } leave;
  std::optional<Incoming> work;
  // The call may have completed already (read by the thread that had the socket before).
  while (done.size() == 0) {
    auto [msg, err] = transport->ReadMessage();
    if (err) {
      if (readErrorEnds(err, work)) {
        // failOnReadError has failed this caller's call too.
        // The reading thread ends reading (it fires readerDone).
        std::lock_guard<std::mutex> lk(readLck);
        readingEnded = true;
        reading = Reading::Nobody;
        readCv.notify_all();
        return true;
      }
    } else if (std::optional<Incoming::Kind> kind = route(msg)) {
      work = Incoming{*kind, std::move(msg)};
    }
    // Work (a call to answer, an error reply to send) is left to the reading thread, which
    // does it with a standby watching: a caller never answers or writes while it reads.
    // A refused reply may have been this caller's.
    if (work) break;
  }
  std::lock_guard<std::mutex> lk(readLck);
  reading = Reading::Nobody;
  if (work) handedBack.push_back(std::move(*work));
  // Work handed back, or calls of other threads still pending (unless they may be this
  // caller's, which it comes back for).
  if (after == Lend::Keep && !alwaysRead.load() && !poolWanted && handedBack.empty()) {
    lentTo = std::this_thread::get_id();
  } else if (readingWanted()) {
    poolWanted = true;
    readCv.notify_all();
  }
  return true;
}

std::shared_ptr<Call> connImpl::Await(const CallQueue& done) {
  std::shared_ptr<Call> c;
  for (;;) {
    if (done.tryRecv(c) != ChanStatus::WouldBlock) return c;  // a call, or null once closed
    if (calls.anyCancellable() || !readFor(done, Lend::Keep)) break;
  }
  // Another thread reads, or is to read (the socket is not this thread's to read now).
  // Unless this thread reads for the connection already (a handler answering a call it
  // read), it asks for the socket once one of its calls completes.
  {
    std::lock_guard<std::mutex> lk(readLck);
    lentTo = {};
    if (reading == Reading::Nobody) {
      poolWanted = true;
      readCv.notify_all();
    }
    if (answeringFor != this && !onReadingThread() && !asking && !alwaysRead.load()) {
      asking = done;
      askingThread = std::this_thread::get_id();
    }
  }
  beforeWaiting();
  std::optional<std::shared_ptr<Call>> got = done.recv();
  {
    std::lock_guard<std::mutex> lk(readLck);
    if (asking == done && askingThread == std::this_thread::get_id()) asking = {};
  }
  return got ? *got : nullptr;
}

void connImpl::failOnReadError(const Err& err) {
  {
    std::lock_guard<std::mutex> lk(endLck);
    if (!closedByUs && !endReason) endReason = err;
  }
  // Closing first makes every later send see a closed connection, so no call can be
  // registered after the pending ones were failed.
  (void)Close();  // the connection ends for `err`, which the calls get
  calls.finalizeAllWithError(err.as<FramingError>() ? ErrClosed() : err);
}

bool connImpl::readErrorEnds(const Err& err, std::optional<Incoming>& reply) {
  if (!err.as<InvalidMessageError>() || err.as<FramingError>()) {
    failOnReadError(err);
    return true;
  }
  // Refused on its own: the stream is in step, and reading goes on.
  if (const auto* refused = err.as<RefusedMessageError>()) {
    const RefusedMessageError::Origin& o = refused->origin;
    if (o.type == TypeMethodCall && !(o.flags & FlagNoReplyExpected)) {
      reply = Incoming{Incoming::Refusal, errorReply(ErrMsgDescriptorsLost(), kErrorFailed, o.sender, o.serial)};
    } else if (o.type == TypeMethodReply || o.type == TypeError) {
      calls.fail(o.replySerial, ErrMsgDescriptorsLost());
      serialGen->RetireSerial(o.replySerial);
    }
  }
  return false;
}

std::optional<connImpl::Incoming::Kind> connImpl::route(Message& msg) {
  {
    std::lock_guard<std::mutex> lk(eavesdroppedLck);
    if (eavesdropped) {
      eavesdropped.trySend(std::move(msg));  // dropped when the queue is full
      return std::nullopt;
    }
  }
  std::string dest = headerText(msg, FieldDestination);
  if (!dest.empty() && names.uniqueNameIsKnown() && !names.isKnownName(dest)) return std::nullopt;

  switch (msg.Type) {
    case TypeMethodCall:
      return Incoming::Call;
    case TypeMethodReply:
      routes.noteReply(msg);  // an answer to who owns a subscription's sender
      serialGen->RetireSerial(calls.handleReply(msg));
      break;
    case TypeError:
      routes.noteReply(msg);
      serialGen->RetireSerial(calls.handleDBusError(msg));
      break;
    case TypeSignal:
      noteBusSignal(msg);
      // Subscriptions first, in the order signals arrive: a NameOwnerChanged moves the
      // owners before the owner's next signal is checked.
      routes.route(msg);
      // The default handler only fills the catch-all queues, never waiting; a program's
      // own may do anything a method handler may.
      if (ownSignalHandler) return Incoming::Signal;
      if (catchAll.load(std::memory_order_relaxed)) deliverSignal(msg);
      break;
    default:
      break;
  }
  return std::nullopt;
}

void connImpl::noteBusSignal(const Message& msg) {
  if (headerText(msg, FieldInterface) != "org.freedesktop.DBus" || headerText(msg, FieldSender) != "org.freedesktop.DBus")
    return;
  // The bus always names the name as a text. Anything else (only a peer that is not a
  // bus could send it) changes nothing here.
  bool text = !msg.Body.empty() && !msg.Body[0].empty() && msg.Body[0].type() == types::string();
  if (!text) return;
  std::string member = headerText(msg, FieldMember);
  if (member == "NameLost") names.loseName(msg.Body[0].str());
  if (member == "NameAcquired") names.acquireName(msg.Body[0].str());
}

void connImpl::deliverSignal(const Message& msg) {
  signalHandler->DeliverSignal(headerText(msg, FieldInterface), headerText(msg, FieldMember), signalOf(msg));
}

}  // namespace dbus1
