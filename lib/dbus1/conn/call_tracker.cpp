#include "conn_parts.h"
#include "dbus1/conn/conn.h"
#include "dbus1/wire/headers.h"

namespace dbus1 {

namespace {

// Hands the completed call over and ends its context. The thread that completes it (the
// reading thread, a caller reading for itself, Close) never waits for room in the
// caller's queue: a call that finds it full is parked there until room is made.
void complete(const std::shared_ptr<Call>& call) {
  call->Done.post(call);
  call->ContextCancel();
}

}  // namespace

void callTracker::track(uint32_t serial, std::shared_ptr<Call> call, bool mayBeCancelled) {
  std::unique_lock<std::shared_mutex> lk(lck);
  Entry& e = calls[serial];
  if (e.call && e.cancellable) cancellable.fetch_sub(1);
  e = Entry{std::move(call), mayBeCancelled};
  if (mayBeCancelled) cancellable.fetch_add(1);
}

bool callTracker::pending(uint32_t serial) {
  std::shared_lock<std::shared_mutex> lk(lck);
  return calls.count(serial) > 0;
}

bool callTracker::empty() {
  std::shared_lock<std::shared_mutex> lk(lck);
  return calls.empty();
}

std::shared_ptr<Call> callTracker::take(uint32_t serial) {
  std::unique_lock<std::shared_mutex> lk(lck);
  auto it = calls.find(serial);
  if (it == calls.end()) return nullptr;  // another path finished it first
  std::shared_ptr<Call> c = std::move(it->second.call);
  if (it->second.cancellable) cancellable.fetch_sub(1);
  calls.erase(it);
  return c;
}

uint32_t callTracker::handleReply(Message& msg) {
  uint32_t serial = headerUint32(msg, FieldReplySerial).value_or(0);
  if (!pending(serial)) return serial;
  if (auto c = take(serial)) {
    c->Body = std::move(msg.Body);
    c->FDs = std::move(msg.FDs);
    c->ReplySerial = msg.Serial();
    complete(c);
  }
  return serial;
}

uint32_t callTracker::handleDBusError(Message& msg) {
  uint32_t serial = headerUint32(msg, FieldReplySerial).value_or(0);
  if (!pending(serial)) return serial;
  if (auto c = take(serial)) {
    c->Err = Err(NewError(headerText(msg, FieldErrorName), std::move(msg.Body)));
    c->ReplySerial = msg.Serial();
    complete(c);
  }
  return serial;
}

void callTracker::handleSendError(const Message& msg, const Err& err) {
  if (err) fail(msg.Serial(), err);
}

void callTracker::fail(uint32_t serial, const Err& err) {
  if (auto c = take(serial)) {
    c->Err = err;
    complete(c);
  }
}

void callTracker::finalizeAllWithError(const Err& err) {
  std::map<uint32_t, Entry> taken;
  {
    std::unique_lock<std::shared_mutex> lk(lck);
    taken.swap(calls);
    cancellable.store(0);
  }
  for (auto& [serial, e] : taken) {
    e.call->Err = err;
    complete(e.call);
  }
}

}  // namespace dbus1
