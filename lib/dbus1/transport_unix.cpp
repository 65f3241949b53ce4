#include "dbus1/transport_unix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "dbus1/socket_io.h"
#include "dbus1/syserr.h"

namespace dbus1 {

namespace {

std::pair<UniqueFD, Err> connectUnix(const std::string& name, bool abstract) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t start = abstract ? 1 : 0;  // abstract names start with a zero byte
  // A path needs room for its terminating zero; an abstract name uses every byte.
  if (name.size() + start + (abstract ? 0 : 1) > sizeof(sa.sun_path)) return {UniqueFD(), sysErr("connect", EINVAL)};
  std::memcpy(sa.sun_path + start, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + name.size() + (abstract ? 0 : 1));

  UniqueFD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {UniqueFD(), sysErr("socket", errno)};
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINTR) return {UniqueFD(), sysErr("connect", errno)};
  }
  return {std::move(fd), Err()};
}

uint32_t readU32(const uint8_t* p, bool little) {
  return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// Throws away n bytes of the rest of a message in small pieces.
Err discard(Source& src, uint64_t n) {
  uint8_t scratch[16384];
  while (n > 0) {
    size_t chunk = n < sizeof(scratch) ? static_cast<size_t>(n) : sizeof(scratch);
    if (Err e = ReadFull(src, scratch, chunk)) return e.as<EOFError>() ? errUnexpectedEOF() : e;
    n -= chunk;
  }
  return {};
}

}  // namespace

transportResult newUnixTransport(std::string_view keys) {
  std::string abstract = getKey(keys, "abstract");
  std::string path = getKey(keys, "path");
  if (abstract.empty() && path.empty()) return {nullptr, Err::plain("dbus: invalid address (neither path nor abstract set)")};
  if (!abstract.empty() && !path.empty()) return {nullptr, Err::plain("dbus: invalid address (both path and abstract set)")};
  auto [fd, err] = abstract.empty() ? connectUnix(path, false) : connectUnix(abstract, true);
  if (err) return {nullptr, err};
  return {std::make_unique<unixTransport>(std::move(fd)), Err()};
}

transportPtr newUnixTransportFromFD(int fd) { return std::make_unique<unixTransport>(UniqueFD(fd)); }

// ---- out-of-band reader ----------------------------------------------------------------

Err oobReader::Read(uint8_t* buf, size_t n, size_t& got) {
  got = 0;
  iovec iov{buf, n};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buf_;
  msg.msg_controllen = sizeof(buf_);
  ssize_t r;
  while ((r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (r < 0) return sysErr("read", errno);
  // Whatever control data came is kept, so that descriptors it carries get closed even
  // when the message is refused.
  oob.append(reinterpret_cast<const char*>(buf_), msg.msg_controllen);
  if (msg.msg_flags & MSG_CTRUNC) return Err::plain("dbus: control data truncated (too many fds received)");
  if (r == 0) return n == 0 ? Err() : errEOF();
  got = static_cast<size_t>(r);
  return {};
}

Err parseControlMessages(const std::string& oob, std::vector<controlMessage>& out) {
  out.clear();
  size_t pos = 0;
  while (pos + sizeof(cmsghdr) <= oob.size()) {
    cmsghdr h;
    std::memcpy(&h, oob.data() + pos, sizeof(h));
    if (h.cmsg_len < sizeof(cmsghdr) || pos + h.cmsg_len > oob.size()) return sysErr("parse control message", EINVAL);
    size_t dataStart = pos + CMSG_LEN(0);
    out.push_back({h.cmsg_level, h.cmsg_type, oob.substr(dataStart, pos + h.cmsg_len - dataStart)});
    pos += CMSG_ALIGN(h.cmsg_len);
  }
  return {};
}

Err parseUnixRights(const controlMessage& m, std::vector<int>& fds) {
  if (m.level != SOL_SOCKET || m.type != SCM_RIGHTS) return sysErr("parse unix rights", EINVAL);
  for (size_t i = 0; i + sizeof(int) <= m.data.size(); i += sizeof(int)) {
    int fd;
    std::memcpy(&fd, m.data.data() + i, sizeof(int));
    fds.push_back(fd);
  }
  return {};
}

// The descriptors carried by every rights message of the control data, whatever else it holds.
static std::vector<int> allReceivedFDs(const std::string& oob) {
  std::vector<controlMessage> msgs;
  std::vector<int> fds;
  parseControlMessages(oob, msgs);
  for (const auto& m : msgs)
    if (m.level == SOL_SOCKET && m.type == SCM_RIGHTS) parseUnixRights(m, fds);
  return fds;
}

// ---- unixTransport ---------------------------------------------------------------------

Err unixTransport::Close() {
  if (closed_.exchange(true)) return sysErr("close", EBADF);
  return socketShutdown(fd_.get());
}

Err unixTransport::Read(uint8_t* buf, size_t n, size_t& got) { return socketRead(fd_.get(), buf, n, got); }

Err unixTransport::Write(const uint8_t* buf, size_t n, size_t& written) {
  return socketWrite(fd_.get(), buf, n, written);
}

Err unixTransport::SendNullByte() {
  ucred cred{::getpid(), ::getuid(), ::getgid()};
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
  while ((r = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (r < 0) return sysErr("write", errno);
  if (r != 1) return errShortWrite();
  return {};
}

std::pair<Message, Err> unixTransport::ReadMessage() {
  if (!rdr_)
    rdr_ = std::make_unique<oobReader>(fd_.get());
  else
    rdr_->oob.clear();

  // Descriptors that arrive with a message but do not end up in its body are closed.
  std::vector<int> received;
  bool handedOut = false;
  struct CloseUnclaimed {
    oobReader& r;
    std::vector<int>& kept;
    bool& handedOut;
    ~CloseUnclaimed() {
      if (r.oob.empty()) return;
      std::vector<int> fds = allReceivedFDs(r.oob);
      for (int fd : fds) {
        bool keep = false;
        if (handedOut)
          for (int k : kept) keep = keep || k == fd;
        if (!keep) ::close(fd);
      }
    }
  };
  std::vector<int> kept;
  CloseUnclaimed guard{*rdr_, kept, handedOut};

  // The bytes go to a buffer kept for the next message (one thread reads at a time), or to
  // one of their own when the message is large.
  uint8_t fixed[16];
  if (Err e = ReadFull(*rdr_, fixed, 16)) return {Message(), e};
  bool little;
  if (fixed[0] == 'l')
    little = true;
  else if (fixed[0] == 'B')
    little = false;
  else
    return {Message(), Err::make<InvalidMessageError>("invalid byte order")};

  uint64_t bodyLen = readU32(fixed + 4, little);
  uint64_t fieldsLen = readU32(fixed + 12, little);
  fieldsLen = (fieldsLen + 7) / 8 * 8;
  if (16 + fieldsLen + bodyLen > kMaxMessageSize) {
    // Refused without holding it in memory; skipping it keeps the stream in step.
    if (Err e = discard(*rdr_, fieldsLen + bodyLen)) return {Message(), e};
    return {Message(), Err::make<InvalidMessageError>("message is too long")};
  }

  // Header array, padding and body in one read; the message is decoded once, where it lies.
  // A large message gets a buffer of its own, which its large byte lists then share
  // instead of copying their bytes out.
  const size_t size = static_cast<size_t>(16 + fieldsLen + bodyLen);
  const bool large = size > kKeptBuffer;
  std::string own;
  std::string& raw = large ? own : readBuf_;
  if (raw.size() < size) raw.resize(size);
  std::memcpy(raw.data(), fixed, 16);
  if (Err e = ReadFull(*rdr_, reinterpret_cast<uint8_t*>(raw.data()) + 16, size - 16)) return {Message(), e};
  std::pair<Message, Err> decoded;
  if (large) {
    PieceSource src(std::move(own));
    decoded = DecodeMessage(src);
  } else {
    MemorySource src(std::string_view(raw).substr(0, size));
    decoded = DecodeMessage(src);
  }
  auto& [msg, derr] = decoded;
  if (derr) return {Message(), derr};
  // The descriptor count the message announces (a valid message holds it as a u).
  const uint64_t announced = msg.Headers.number(FieldUnixFDs).value_or(0);
  if (announced == 0) return {std::move(msg), {}};

  if (!hasUnixFDs_) return {Message(), Err::plain("dbus: got unix fds on unsupported transport")};
  std::vector<controlMessage> msgs;
  if (Err e = parseControlMessages(rdr_->oob, msgs)) return {Message(), e};
  if (msgs.size() != 1) return {Message(), Err::plain("dbus: received more than one socket control message")};
  if (Err e = parseUnixRights(msgs[0], received)) return {Message(), e};

  auto fdAt = [&](const Value& idx, Value& out) -> bool {
    uint64_t j = idx.uint64();
    if (j >= announced || j >= received.size()) return false;
    out = Value(types::unixFD(), static_cast<int64_t>(received[j]));
    kept.push_back(received[j]);
    return true;
  };
  const Type* indexList = Type::sliceOf(types::unixFDIndex());
  const Type* fdList = Type::sliceOf(types::unixFD());
  Err bad = Err::make<InvalidMessageError>("invalid index for unix fd");
  for (Value& v : msg.Body) {
    if (v.type() == types::unixFDIndex()) {
      Value fd;
      if (!fdAt(v, fd)) return {Message(), bad};
      v = std::move(fd);
    } else if (v.type() == indexList) {
      Value::List fds;
      for (const Value& e : v.list()) {
        Value fd;
        if (!fdAt(e, fd)) return {Message(), bad};
        fds.push_back(std::move(fd));
      }
      v = Value(fdList, std::move(fds));
    }
  }
  handedOut = true;
  return {std::move(msg), {}};
}

Err unixTransport::SendMessage(Message& msg) {
  std::vector<int> fds;
  const Type* fdList = Type::sliceOf(types::unixFD());
  const Type* indexList = Type::sliceOf(types::unixFDIndex());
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
