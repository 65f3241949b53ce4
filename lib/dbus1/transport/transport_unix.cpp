#include "transport_unix.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "socket_io.h"
#include "syserr.h"

namespace dbus1 {

namespace {

std::pair<UniqueFD, Err> connectUnix(const std::string& name, bool abstract, Deadline deadline) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t start = abstract ? 1 : 0;  // abstract names start with a zero byte
  // A path needs room for its terminating zero; an abstract name uses every byte.
  if (name.size() + start + (abstract ? 0 : 1) > sizeof(sa.sun_path)) return {UniqueFD(), sysErr("connect", EINVAL)};
  std::memcpy(sa.sun_path + start, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + name.size() + (abstract ? 0 : 1));

  UniqueFD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {UniqueFD(), sysErr("socket", errno)};
  if (Err e = socketConnect(fd.get(), &sa, len, deadline)) return {UniqueFD(), e};
  return {std::move(fd), Err()};
}

uint32_t readU32(const uint8_t* p, bool little) {
  return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

}  // namespace

transportResult newUnixTransport(std::string_view keys, Deadline deadline) {
  std::string abstract = getKey(keys, "abstract");
  std::string path = getKey(keys, "path");
  if (abstract.empty() && path.empty()) return {nullptr, Err::plain("dbus: invalid address (neither path nor abstract set)")};
  if (!abstract.empty() && !path.empty()) return {nullptr, Err::plain("dbus: invalid address (both path and abstract set)")};
  auto [fd, err] = abstract.empty() ? connectUnix(path, false, deadline) : connectUnix(abstract, true, deadline);
  if (err) return {nullptr, err};
  return {std::make_unique<unixTransport>(std::move(fd)), Err()};
}

transportPtr newUnixTransportFromFD(int fd) { return std::make_unique<unixTransport>(UniqueFD(fd)); }

// ---- unixTransport ---------------------------------------------------------------------

Err unixTransport::Close() {
  if (closed_.exchange(true)) return sysErr("close", EBADF);
  return socketShutdown(fd_.get());
}

Err unixTransport::Read(uint8_t* buf, size_t n, size_t& got) {
  return socketRead(fd_.get(), buf, n, got, ioDeadline_);
}

Err unixTransport::Write(const uint8_t* buf, size_t n, size_t& written) {
  return socketWrite(fd_.get(), buf, n, written, ioDeadline_);
}

Err unixTransport::SendNullByte() {
  // The effective ids, which the bus also reads from the socket (SO_PEERCRED).
  ucred cred{::getpid(), ::geteuid(), ::getegid()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))] = {};
  uint8_t zero = 0;
  iovec iov{&zero, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  std::memcpy(CMSG_DATA(c), &cred, sizeof(cred));
  ssize_t r;
  do {
    if (Err e = socketWaitUntil(fd_.get(), POLLOUT, ioDeadline_, "write")) return e;
    r = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (ioDeadline_ == kNoDeadline ? 0 : MSG_DONTWAIT));
  } while (r < 0 && (errno == EINTR || (errno == EAGAIN && ioDeadline_ != kNoDeadline)));
  if (r < 0) return sysErr("write", errno);
  if (r != 1) return errShortWrite();
  return {};
}

std::pair<Message, Err> unixTransport::ReadMessage() {
  if (!rx_) rx_ = std::make_unique<unixReceiver>(fd_.get());
  unixReceiver& rx = *rx_;

  if (Err e = rx.fill(16)) return {Message(), e};
  readSince_ = rx.waitingSince();
  const auto* fixed = reinterpret_cast<const uint8_t*>(rx.available().data());
  bool little;
  if (fixed[0] == 'l')
    little = true;
  else if (fixed[0] == 'B')
    little = false;
  else  // the lengths cannot be read, so neither can anything after this
    return {Message(), Err::make<FramingError>("invalid byte order")};

  uint64_t bodyLen = readU32(fixed + 4, little);
  uint64_t fieldsLen = readU32(fixed + 12, little);
  fieldsLen = (fieldsLen + 7) / 8 * 8;
  const uint64_t size = 16 + fieldsLen + bodyLen;
  const uint64_t end = rx.position() + size;

  // The descriptors that came with the message's bytes, owned from here on: those the body
  // of a delivered message names go into its FDSet, every other one is closed on the way out.
  std::vector<unixReceiver::Batch> came;
  std::vector<UniqueFD> owned;
  bool truncated = false;
  auto own = [&] {
    for (auto& b : came) {
      truncated |= b.truncated;
      for (int fd : b.fds) owned.emplace_back(fd);
      b.fds.clear();
    }
  };

  if (size > kMaxMessageSize) {
    // Refused without holding it in memory; skipping it keeps the stream in step.
    Err e = rx.skip(size);
    came = rx.takeBatches(end);
    own();
    if (e) return {Message(), e};
    return {Message(), Err::make<InvalidMessageError>("message is too long")};
  }

  // Small messages are decoded where they lie in the kept buffer. A large one gets a buffer
  // of its own, which its large byte lists then share instead of copying their bytes out.
  std::pair<Message, Err> decoded;
  if (size <= unixReceiver::kMaxKept) {
    Err e = rx.fill(static_cast<size_t>(size));
    came = rx.takeBatches(end);
    own();
    if (e) return {Message(), e};
    MemorySource src(rx.available().substr(0, static_cast<size_t>(size)));
    decoded = DecodeMessage(src);
    rx.consume(static_cast<size_t>(size));
  } else {
    std::string buf(static_cast<size_t>(size), '\0');
    Err e = rx.readExact(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    came = rx.takeBatches(end);
    own();
    if (e) return {Message(), e};
    PieceSource src(std::move(buf));
    decoded = DecodeMessage(src);
  }
  auto& [msg, derr] = decoded;
  if (derr) return {Message(), derr};
  if (truncated) {
    // Whole and in step, but some of its descriptors were lost on the way in.
    RefusedMessageError::Origin from{msg.Type, msg.Flags, msg.Serial(),
                                     msg.Headers.number(FieldReplySerial).value_or(0),
                                     std::string(msg.Headers.text(FieldSender).value_or(""))};
    return {Message(), Err::make<RefusedMessageError>("descriptors did not fit (control data truncated)", std::move(from))};
  }
  // The descriptor count the message announces (a valid message holds it as a u).
  const uint64_t announced = msg.Headers.number(FieldUnixFDs).value_or(0);
  if (announced == 0) return {std::move(msg), {}};

  if (!hasUnixFDs_) return {Message(), Err::plain("dbus: got unix fds on unsupported transport")};
  // They come with one receive, together with the message's first bytes.
  if (came.size() != 1) return {Message(), Err::plain("dbus: received more than one socket control message")};

  // The body names descriptors by index; each one named goes into the message's set (once,
  // however often it is named).
  std::vector<int> numbers(owned.size());
  for (size_t j = 0; j < owned.size(); ++j) numbers[j] = owned[j].get();
  std::vector<bool> taken(owned.size(), false);
  auto fdOf = [&](const Value& idx, Value& out) -> bool {
    uint64_t j = idx.uint64();
    if (j >= announced || j >= numbers.size()) return false;
    taken[j] = true;
    out = Value(types::unixFD(), static_cast<int64_t>(numbers[j]));
    return true;
  };
  const Type* indexList = Type::listOf(types::unixFDIndex());
  const Type* fdList = Type::listOf(types::unixFD());
  Err bad = Err::make<InvalidMessageError>("invalid index for unix fd");
  for (Value& v : msg.Body) {
    if (v.type() == types::unixFDIndex()) {
      Value fd;
      if (!fdOf(v, fd)) return {Message(), bad};
      v = std::move(fd);
    } else if (v.type() == indexList) {
      Value::List fds;
      for (const Value& e : v.list()) {
        Value fd;
        if (!fdOf(e, fd)) return {Message(), bad};
        fds.push_back(std::move(fd));
      }
      v = Value(fdList, std::move(fds));
    }
  }
  // The message holds every descriptor its body names; the others close here.
  std::vector<UniqueFD> held;
  for (size_t j = 0; j < owned.size(); ++j)
    if (taken[j]) held.push_back(std::move(owned[j]));
  if (!held.empty()) msg.FDs = std::make_shared<const FDSet>(std::move(held));
  return {std::move(msg), {}};
}

Err unixTransport::SendMessage(Message& msg) {
  std::vector<int> fds;
  const Type* fdList = Type::listOf(types::unixFD());
  const Type* indexList = Type::listOf(types::unixFDIndex());
  auto take = [&](const Value& fd) {
    fds.push_back(static_cast<int>(fd.int64()));
    return Value(types::unixFDIndex(), static_cast<uint64_t>(fds.size() - 1));
  };
  for (Value& v : msg.Body) {
    if (v.type() == types::unixFD()) {
      v = take(v);
    } else if (v.type() == fdList) {
      Value::List idx;
      for (const Value& e : v.list()) idx.push_back(take(e));
      v = Value(indexList, std::move(idx));
    }
  }
  if (fds.empty()) {
    SocketSink sink(fd_.get());
    return msg.EncodeTo(sink, nativeEndian);
  }
  if (!hasUnixFDs_) return Err::plain("dbus: unix fd passing not enabled");
  msg.Headers.setNumber(FieldUnixFDs, static_cast<uint32_t>(fds.size()));
  PieceSink sink;
  if (Err e = msg.EncodeTo(sink, nativeEndian)) return e;

  // The descriptors go with the first bytes; a send cut short goes on with the rest, so
  // the stream stays whole.
  std::vector<uint8_t> control(CMSG_SPACE(fds.size() * sizeof(int)));
  auto* c = reinterpret_cast<cmsghdr*>(control.data());
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  return socketWritePieces(fd_.get(), sink.pieces().data(), sink.pieces().size(), control.data(), control.size());
}

}  // namespace dbus1
