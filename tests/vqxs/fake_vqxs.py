#!/usr/bin/python3
"""A stand-in VQXS XML data server for the client's tests.

Written from the wire protocol alone: it parses each request field by field, logs the request's
bytes in hex (one line per request: connection number, request type, operation, hex), and answers
from a few canned result streams chosen by the query text. Standard library only.

Listens on 127.0.0.1, port 0; prints "PORT <n>" once listening. Ends on SIGTERM, or when the
watchdog fires, whatever the clients do.

Knobs: --bad-footer, --bad-version, --extra-logon-param, --exception, --silent, --tls CERT KEY.
"""
import argparse
import os
import signal
import socket
import ssl
import struct
import sys
import threading

PREFIX = b"Quenmordax"
STREAM_HEADER = b"QUENMORDAX" + bytes([0, 1, 0, 0])
GOOD_VERSION = bytes([0, 1, 0, 0])
BAD_VERSION = bytes([0, 2, 0, 0])

# Reply types.
SESSION, METADATA, DATA, WARNING, EXCEPTION, JCA = 0, 1, 2, 3, 4, 5

# Result-stream record kinds.
K_ELEMENT, K_ATTRIBUTE, K_TEXT, K_CDATA, K_PI, K_COMMENT, K_DOCUMENT, K_DOCTYPE = 1, 2, 3, 4, 7, 8, 9, 10
K_NAMESPACE, K_ATOMIC = 13, 16
R_ERROR, R_WARNING, R_NAME, R_MARKER = 0x7FE9, 0x7FEA, 0x7FFD, 0x7FFF
MORE = 0x8000


class Closed(Exception):
    pass


class Reader:
    """Exact reads from the socket, keeping every byte of the current request."""

    def __init__(self, sock):
        self.sock = sock
        self.seen = bytearray()

    def take(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise Closed()
            out += chunk
        self.seen += out
        return bytes(out)

    def byte(self):
        return self.take(1)[0]

    def short(self):
        return struct.unpack(">h", self.take(2))[0]

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def utf(self):
        n = self.short()
        return self.take(n) if n > 0 else b""

    def named(self):
        self.int()
        return self.utf()

    def chunks(self):
        out = b""
        while True:
            out += self.utf()
            if self.byte() == 0:
                return out


# ------------------------------------------------------------------------------------------
# Reply writers

def w_short(v):
    return struct.pack(">H", v & 0xFFFF)


def w_int(v):
    return struct.pack(">i", v)


def w_utf(b):
    return w_short(len(b)) + b


def reply_header(rtype):
    return w_int(1) + bytes([rtype])


def byte_param(pid, name, value):
    out = bytes([pid]) + w_int(len(name)) + w_utf(name) + w_int(1)
    if not value:
        return out + w_int(-1)
    return out + w_int(len(value)) + w_utf(value) + b"\x00"


def param_list(params):
    return b"".join(byte_param(i + 1, k, v) for i, (k, v) in enumerate(params)) + b"\x00\xff"


# ------------------------------------------------------------------------------------------
# Result streams

def sstr(text):
    """A stream string: the count of UTF-16 units, each unit in one to three bytes."""
    if text is None:
        return w_short(-1)
    data = text.encode("utf-16-be", "surrogatepass")
    units = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
    out = bytearray()
    for u in units:
        if u < 0x80:
            out.append(u)
        elif u < 0x800:
            out += bytes([0xC0 | u >> 6, 0x80 | u & 0x3F])
        else:
            out += bytes([0xE0 | u >> 12, 0x80 | u >> 6 & 0x3F, 0x80 | u & 0x3F])
    return w_short(len(units)) + bytes(out)


def rec(kind, more=False):
    return w_short(kind | (MORE if more else 0))


def name(nid, local, ns=""):
    return rec(R_NAME) + w_short(nid) + sstr(ns) + sstr(local)


def element(depth, nid, prefix="", nil=False):
    return rec(K_ELEMENT, nil) + w_int(0) + w_short(depth) + w_short(nid) + w_short(0) + sstr(prefix)


def attribute(depth, nid, value, more=False, prefix=""):
    return (rec(K_ATTRIBUTE, more) + w_int(0) + w_short(depth) + w_short(nid) + w_short(0) + sstr(prefix)
            + sstr(value) + w_short(0))


def chars(kind, depth, text, more=False):
    return rec(kind, more) + w_int(0) + w_short(depth) + sstr(text)


def pi(depth, target, ws, data):
    return rec(K_PI) + w_int(0) + w_short(depth) + sstr(target) + sstr(ws) + sstr(data)


def namespace(depth, prefix, uri):
    return rec(K_NAMESPACE) + w_int(0) + sstr(prefix) + sstr(uri) + w_short(depth) + w_short(0)


def doctype(name_, external, decls):
    return rec(K_DOCTYPE) + w_int(0) + sstr(name_) + sstr(external) + sstr(decls) + w_short(0)


def atomic(value, atype=1):
    return rec(K_ATOMIC) + w_short(atype) + sstr(value)


def error(code, message, warning=False):
    return rec(R_WARNING if warning else R_ERROR) + sstr(code) + sstr(message)


MARK = rec(R_MARKER)


def stream(items, version=GOOD_VERSION):
    return b"QUENMORDAX" + version + sstr("UTF-8") + b"".join(MARK + i for i in items)


def multi_items():
    return [
        atomic("42"),
        name(1, "a") + name(2, "k") + element(0, 1) + attribute(1, 2, ' 1<2 "q"') + chars(K_TEXT, 1, "x y&z"),
        name(3, "r") + name(4, "b") + name(5, "c") + name(6, "d") + element(0, 3) + element(1, 4)
        + element(1, 5) + element(2, 6, nil=True) + chars(K_COMMENT, 1, "a-->b") + pi(1, "pi", " ", "d")
        + chars(K_CDATA, 1, "x]]>y"),
        rec(K_DOCUMENT) + sstr("urn:doc") + name(7, "doc") + element(0, 7, prefix="p") + namespace(1, "p", "urn:p")
        + chars(K_TEXT, 1, "]x"),
        name(8, "k") + attribute(0, 8, "v"),
    ]


def split_items():
    return [
        chars(K_TEXT, 0, "a]]", more=True) + chars(K_TEXT, 0, ">b"),
        name(1, "e") + element(0, 1) + attribute(1, 1, "12", more=True) + attribute(1, 1, "34")
        + chars(K_TEXT, 1, "x\U0001F600"[:1] + "\ud83d", more=True) + chars(K_TEXT, 1, "\ude00y"),
        chars(K_TEXT, 0, "\u20ac" * 3000),
    ]


def error_items():
    return [atomic("partial") + error("E1", "bad") + error("E2", "worse"), atomic("after")]


def escape_items():
    return [
        name(1, "a") + element(0, 1) + namespace(1, "p", 'u"<&>') + chars(K_TEXT, 1, "t"),
        name(1, "r") + element(0, 1) + pi(1, "pi", " ", "x?>y"),
        doctype("d", None, "]><evil/>") + name(1, "d") + element(0, 1) + chars(K_TEXT, 1, "t"),
        doctype("d", None, '<!ENTITY e "v]">') + name(1, "d") + element(0, 1) + chars(K_TEXT, 1, "t"),
        name(1, "r") + name(2, "k") + element(0, 1) + attribute(1, 2, "\U0001F600") + chars(K_TEXT, 1, "\U0001D11E\u00e9"),
        name(1, "r") + element(0, 1) + element(1, 99) + attribute(2, 98, "v") + chars(K_TEXT, 2, "t"),
    ]


CANNED = {"multi": multi_items, "split": split_items, "error": error_items, "escape": escape_items}


def result_for(query):
    """The items of a query: a canned stream, else one atomic value telling the query's length."""
    for key, make in CANNED.items():
        if query == key.encode():
            return make()
    return [atomic("length=%d" % len(query))]


def metadata(warning, statement=None):
    if warning:
        return reply_header(WARNING)
    entries = [("is-xml", "boolean", b"\x01"), ("content-type", "String", w_utf(b"text/xml"))]
    if statement is not None:
        entries.append(("statement-id", "String", w_utf(statement.encode())))
    out = reply_header(METADATA)
    for i, (n, t, v) in enumerate(entries):
        vlen = 1 if t == "boolean" else len(v) - 2
        out += w_short(i + 1) + w_int(len(n)) + w_utf(n.encode()) + w_int(len(t)) + w_utf(t.encode())
        out += w_int(1) + w_int(vlen) + v + b"\x00"
    return out + w_short(0) + b"\xff"


def data_reply(body, chunk, bad_footer):
    out = reply_header(DATA)
    for i in range(0, len(body), chunk):
        piece = body[i:i + chunk]
        out += w_int(len(piece)) + piece
    return out + w_int(-1) + (b"\xff\xff" if bad_footer else b"\xff\xfe")


def several_results(o):
    """A reply of several results, each its own metadata and data; metadata without entries ends it."""
    out = b""
    for statement, items in (("st1", [atomic("one", 7), name(1, "a") + element(0, 1) + chars(K_TEXT, 1, "x")]),
                             ("st2", [name(1, "p") + pi(0, "p", " ", "d"), atomic("tail")])):
        out += metadata(False, statement) + data_reply(stream(items), o.chunk, False)
    return out + reply_header(METADATA) + w_short(0) + b"\xff"


# ------------------------------------------------------------------------------------------
# Requests

class Conn:
    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        self.r = Reader(sock)

    def log(self, rtype, op):
        self.server.log("%d %d %d %s" % (self.number, rtype, op, self.r.seen.hex()))
        self.r.seen = bytearray()

    def header(self):
        if self.r.utf() != PREFIX:
            raise Closed()
        self.r.short()
        self.r.short()
        rtype = self.r.byte()
        if self.r.short() > 0:
            self.r.utf()
        self.r.int()
        return rtype

    def byte_params(self):
        params = {}
        while self.r.byte() != 0:
            key = self.r.named()
            self.r.int()
            n = self.r.int()
            value = b""
            if n > 0:
                value = self.r.utf()
                self.r.byte()
            params[key] = value
        return params

    def work_unit(self):
        while self.r.short() != 0:
            self.r.named()
            self.r.named()
            for _ in range(self.r.int()):
                if self.r.int() > 0:
                    self.r.chunks()
        params = {}
        while self.r.short() != 0:
            key = self.r.named()
            ptype = self.r.named()
            self.r.int()
            n = self.r.int()
            if ptype == b"byte":
                params[key] = self.r.take(1)
                self.r.byte()
            else:
                params[key] = self.r.chunks() if n > 0 else b""
        self.r.short()
        self.r.byte()
        return params

    def serve(self):
        o = self.server.opts
        while True:
            rtype = self.header()
            op = 0
            if rtype == JCA:
                op = self.r.byte()
                self.byte_params()
                self.r.byte()
                self.log(rtype, op)
                params = [(b"port", str(o.port_id).encode())] if op == 1 else [(b"server", b"fake")]
                self.send(reply_header(JCA) + bytes([op]) + param_list(params))
            elif rtype == 0:
                op = self.r.byte()
                if op in (0, 5):
                    self.byte_params()
                self.r.byte()
                self.log(rtype, op)
                params = []
                if op == 0:
                    params = [(b"session-id", b"s1")]
                    if o.extra_logon_param:
                        params.append((b"role", b"x"))
                self.send(reply_header(SESSION) + bytes([op]) + param_list(params))
            else:
                params = self.work_unit()
                self.log(rtype, op)
                if o.silent:
                    threading.Event().wait()
                if o.exception:
                    self.send(reply_header(EXCEPTION))
                    continue
                query = params.get(b"statement", b"")
                if query == b"several":
                    self.send(several_results(o))
                    continue
                body = stream(result_for(query), BAD_VERSION if o.bad_version else GOOD_VERSION)
                self.send(metadata(query == b"warn") + data_reply(body, o.chunk, o.bad_footer))

    def send(self, data):
        self.sock.sendall(data)


class Server:
    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.count = 0
        self.logfile = open(opts.log, "a", buffering=1)
        self.tls = None
        if opts.tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(opts.tls[0], opts.tls[1])

    def log(self, line):
        with self.lock:
            self.logfile.write(line + "\n")

    def handle(self, sock, number):
        try:
            if self.tls:
                sock = self.tls.wrap_socket(sock, server_side=True)
            Conn(self, sock, number).serve()
        except (Closed, OSError, ssl.SSLError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def run(self):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", 0))
        ls.listen(8)
        print("PORT %d" % ls.getsockname()[1], flush=True)
        while True:
            sock, _ = ls.accept()
            self.count += 1
            threading.Thread(target=self.handle, args=(sock, self.count), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--watchdog", type=float, default=60.0)
    p.add_argument("--port-id", type=int, default=7)
    p.add_argument("--chunk", type=int, default=100)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--bad-footer", action="store_true")
    p.add_argument("--bad-version", action="store_true")
    p.add_argument("--extra-logon-param", action="store_true")
    p.add_argument("--exception", action="store_true")
    p.add_argument("--silent", action="store_true")
    opts = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(opts.watchdog, lambda: os._exit(3)).start()
    Server(opts).run()


if __name__ == "__main__":
    main()
