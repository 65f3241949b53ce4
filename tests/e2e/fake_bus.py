"""A fake message bus with a fake fingerprint service on it, in one small server: enough
D-Bus (the EXTERNAL handshake, little-endian messages) for the PAM module to talk to it,
and under the test's control.

    with FakeBus(dir, stall_at="Hello") as bus:     # listens on bus.address (unix:path=)
        ... point the module at bus.address ...
        bus.calls                                     # members called so far, in order
        bus.connections                               # connections accepted so far

stall_at: the step the fake never answers: "connect" (the listening socket's queue is full,
so connect() itself waits), "auth" (the handshake gets no answer), or a method name
("Hello", "AddMatch", "GetNameOwner", "ListFingers", "Claim", "Get", "Verify").

statuses: VerifyStatus signals the fake service sends when it answers Verify, each a dict:
    when: "before" (sent before the reply to Verify: a stale one) or "after"
    id, code: the signal's values (defaults: the claimed user, 0 = match)
    sender: the unique name it is sent from (default: the service's)

The fake service says it owns the service's name as SERVICE (":1.2"); the client gets
CLIENT (":1.1"). Everything else a client calls is answered with UnknownMethod.
"""
import os
import socket
import struct
import threading

SERVICE = ":1.2"
CLIENT = ":1.1"
BUS = "org.freedesktop.DBus"
NAME = "com.zezovavaro.fprint.zv4471"
PATH = "/com/zezovavaro/fprint/zv4471"
IFACE = "com.zezovavaro.fprint.zv4471"

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
F_PATH, F_INTERFACE, F_MEMBER, F_ERROR_NAME, F_REPLY_SERIAL, F_DESTINATION, F_SENDER, F_SIGNATURE = range(1, 9)


class Writer:
    """Little-endian D-Bus marshalling of the few types the fake needs."""

    def __init__(self):
        self.b = bytearray()

    def pad(self, n):
        while len(self.b) % n:
            self.b.append(0)

    def u(self, v, code="I"):
        self.pad(4)
        self.b += struct.pack("<" + code, v)

    def s(self, v):
        data = v.encode()
        self.u(len(data))
        self.b += data + b"\0"

    def g(self, v):
        self.b.append(len(v))
        self.b += v.encode() + b"\0"

    def value(self, sig, v):
        if sig in ("s", "o"):
            self.s(v)
        elif sig == "g":
            self.g(v)
        elif sig == "u":
            self.u(v)
        elif sig == "i":
            self.u(v, "i")
        elif sig == "b":
            self.u(1 if v else 0)
        elif sig == "as":
            self.u(0)
            start_len = len(self.b) - 4
            start = len(self.b)
            for item in v:
                self.s(item)
            struct.pack_into("<I", self.b, start_len, len(self.b) - start)
        elif sig.startswith("v"):
            inner, val = v
            self.g(inner)
            self.value(inner, val)
        else:
            raise ValueError(sig)


def message(mtype, serial, fields, sig="", values=()):
    body = Writer()
    for t, v in zip(split_signature(sig), values):
        body.value(t, v)
    head = Writer()
    head.b += struct.pack("<cBBBII", b"l", mtype, 1, 1, len(body.b), serial)
    head.u(0)
    start_len = len(head.b) - 4
    start = len(head.b)
    if sig:
        fields = {**fields, F_SIGNATURE: ("g", sig)}
    for code, (t, v) in sorted(fields.items()):
        head.pad(8)
        head.b.append(code)
        head.g(t)
        head.value(t, v)
    struct.pack_into("<I", head.b, start_len, len(head.b) - start)
    head.pad(8)
    return bytes(head.b + body.b)


def split_signature(sig):
    out, i = [], 0
    while i < len(sig):
        j = i + 2 if sig[i] == "a" else i + 1
        out.append(sig[i:j])
        i = j
    return out


def parse_header(data):
    """(type, serial, fields dict) of a whole message's bytes (little-endian only)."""
    if data[0:1] != b"l":
        raise ValueError("only little-endian messages")
    mtype, serial = data[1], struct.unpack_from("<I", data, 8)[0]
    flen = struct.unpack_from("<I", data, 12)[0]
    pos, end, fields = 16, 16 + flen, {}
    while pos < end:
        pos = (pos + 7) & ~7
        code, glen = data[pos], data[pos + 1]
        t = data[pos + 2:pos + 2 + glen].decode()
        pos += 3 + glen
        if t in ("s", "o"):
            pos = (pos + 3) & ~3
            n = struct.unpack_from("<I", data, pos)[0]
            fields[code] = data[pos + 4:pos + 4 + n].decode()
            pos += 5 + n
        elif t == "g":
            n = data[pos]
            fields[code] = data[pos + 1:pos + 1 + n].decode()
            pos += 2 + n
        elif t == "u":
            pos = (pos + 3) & ~3
            fields[code] = struct.unpack_from("<I", data, pos)[0]
            pos += 4
        else:
            raise ValueError("header field type " + t)
    return mtype, serial, fields


class FakeBus:
    def __init__(self, workdir, stall_at=None, statuses=(), user="alice"):
        self.path = os.path.join(workdir, "fake_bus_socket")
        self.address = "unix:path=" + self.path
        self.stall_at, self.statuses, self.user = stall_at, list(statuses), user
        self.calls, self.connections = [], 0
        self.lock = threading.Lock()
        self.serial = 1000
        self.closing = False
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)
        self.fillers = []
        if stall_at == "connect":
            # Nobody accepts, and the queue is full: a further connect() waits.
            self.sock.listen(0)
            for _ in range(2):
                f = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                f.setblocking(False)
                try:
                    f.connect(self.path)
                except BlockingIOError:
                    pass
                self.fillers.append(f)
            return
        self.sock.listen(8)
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _next_serial(self):
        with self.lock:
            self.serial += 1
            return self.serial

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            with conn:
                rest = self._handshake(conn)
                if rest is not None:
                    self._messages(conn, rest)
        except (OSError, ValueError):
            pass

    def _handshake(self, conn):
        buf = b""
        while True:
            while b"\r\n" not in buf:
                chunk = conn.recv(4096)
                if not chunk:
                    return None
                buf += chunk
            line, buf = buf.split(b"\r\n", 1)
            line = line.lstrip(b"\0")
            if self.stall_at == "auth":
                continue  # never answered
            if line.startswith(b"AUTH EXTERNAL"):
                conn.sendall(b"OK " + b"0123456789abcdef0123456789abcdef" + b"\r\n")
            elif line.startswith(b"NEGOTIATE_UNIX_FD"):
                conn.sendall(b"AGREE_UNIX_FD\r\n")
            elif line.startswith(b"BEGIN"):
                return bytearray(buf)
            else:
                conn.sendall(b"REJECTED EXTERNAL\r\n")

    @staticmethod
    def _read_message(conn, rest):
        """The next message's header from the connection; `rest` holds what was read ahead."""
        def need(n):
            while len(rest) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    raise OSError("closed")
                rest.extend(chunk)
        need(16)
        body_len, flen = struct.unpack_from("<I", rest, 4)[0], struct.unpack_from("<I", rest, 12)[0]
        total = ((16 + flen + 7) & ~7) + body_len
        need(total)
        data = bytes(rest[:total])
        del rest[:total]
        return parse_header(data)

    def _reply(self, conn, serial, sender, sig="", values=()):
        conn.sendall(message(METHOD_RETURN, self._next_serial(),
                             {F_REPLY_SERIAL: ("u", serial), F_DESTINATION: ("s", CLIENT), F_SENDER: ("s", sender)},
                             sig, values))

    def _error(self, conn, serial, sender, name, text):
        conn.sendall(message(ERROR, self._next_serial(),
                             {F_REPLY_SERIAL: ("u", serial), F_DESTINATION: ("s", CLIENT), F_SENDER: ("s", sender),
                              F_ERROR_NAME: ("s", name)}, "s", (text,)))

    def _status(self, conn, st):
        conn.sendall(message(SIGNAL, self._next_serial(),
                             {F_PATH: ("o", PATH), F_INTERFACE: ("s", IFACE), F_MEMBER: ("s", "VerifyStatus"),
                              F_SENDER: ("s", st.get("sender", SERVICE)), F_DESTINATION: ("s", CLIENT)},
                             "sis", (st.get("id", self.user), st.get("code", 0), "")))

    def _messages(self, conn, rest):
        while True:
            mtype, serial, fields = self._read_message(conn, rest)
            if mtype != METHOD_CALL:
                continue
            member = fields.get(F_MEMBER, "")
            with self.lock:
                self.calls.append(member)
            if member == self.stall_at:
                continue  # never answered
            to_bus = fields.get(F_DESTINATION) == BUS
            sender = BUS if to_bus else SERVICE
            if to_bus and member == "Hello":
                self._reply(conn, serial, sender, "s", (CLIENT,))
            elif to_bus and member in ("AddMatch", "RemoveMatch"):
                self._reply(conn, serial, sender)
            elif to_bus and member == "GetNameOwner":
                self._reply(conn, serial, sender, "s", (SERVICE,))
            elif to_bus and member == "NameHasOwner":
                self._reply(conn, serial, sender, "b", (True,))
            elif member == "ListFingers":
                self._reply(conn, serial, sender, "as", (["thumb"],))
            elif member in ("Claim", "StopVerify"):
                self._reply(conn, serial, sender)
            elif member == "Get":
                self._reply(conn, serial, sender, "v", (("i", 3),))
            elif member == "Verify":
                for st in self.statuses:
                    if st.get("when") == "before":
                        self._status(conn, st)
                self._reply(conn, serial, sender)
                for st in self.statuses:
                    if st.get("when", "after") == "after":
                        self._status(conn, st)
            else:
                self._error(conn, serial, sender, "org.freedesktop.DBus.Error.UnknownMethod", "not in the fake: " + member)

    def close(self):
        self.closing = True
        for f in self.fillers:
            f.close()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
