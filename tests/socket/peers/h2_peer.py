#!/usr/bin/python3
"""An HTTP/2 server on python3-h2 that answers well or breaks the rules, chosen by the path, for
the HTTP client's tests.

Listens on 127.0.0.1 (port chosen by the kernel) and prints "READY <port>". Speaks HTTP/2 at
once in clear text (prior knowledge), or over TLS with ALPN h2 when --cert and --key are given.
Each connection runs on a thread of its own. It prints one line per step:
  CONNECTION <n>                    a connection was accepted (n from 0)
  REQUEST <n> <stream> <method> <path>
  FIELD <n> <stream> <name>: <value> every request field that is no pseudo-header field
  BODY <n> <stream> <bytes> <sha256> a request body, whole
  MAXFRAME <n> <stream> <bytes>     the largest DATA frame of a request body
  GOAWAY-SENT <n>, CLOSED <n>, PROTOCOL-ERROR <n> <words>

Answers by path (GET or POST):
  /hello             200 "hello\n" with its Content-Length
  /big?size=N        200, N pattern bytes (byte k is k % 251) with their Content-Length
  /echo              200 "<length> <sha256>\n" of the request body
  /rst-mid-body      200 with Content-Length 100000; 20000 bytes, then RST_STREAM INTERNAL_ERROR
  /goaway-after-head 200 with Content-Length 1000, then GOAWAY PROTOCOL_ERROR, last stream 0
  /trailers          200 without a length, the body in three DATA frames, then trailer fields
                     x-checksum (sha256 of the body) and x-note, the last ending the stream
  /stop-mid-body     200 with Content-Length 100000; 20000 bytes, then silence
  /cut               200 with Content-Length 100000; 20000 bytes, then the TCP connection ends
                     (a FIN, over TLS without close_notify)
  /bad-gzip          200 with Content-Encoding gzip and a body that is no gzip stream
  /ping-flood        nothing but PING frames (--flood of them), then silence
  /settings-flood    nothing but empty SETTINGS frames (--flood of them), then silence
  /empty-data-flood  a 200 head, then empty DATA frames without END_STREAM (--flood of them)
  /bad-status?s=X    a head whose :status is X, the stream ended
  /length?cl=N&n=M   200 with Content-Length N and M body bytes, the stream ended
  /big-header?n=N    200 with N fields "x-filler-<i>: <400 letters>" and a small body
  /ping-only         never answers; a PING every 0.2 s (they are acknowledged)
  /early-hints       103 with a link field, then 200 "hello\n"
  /ping-first        a PING, then 200 "hello\n"
  /push              a PUSH_PROMISE (the client forbade them), then 200 "hello\n"
  /goaway-graceful   the head, then GOAWAY NO_ERROR naming this stream as the last one, then
                     the body ("graceful\n"); the connection ends after it
  /silent            never answers, sends nothing
  /stall             a POST whose body is never taken: no WINDOW_UPDATE ever goes out
  /auth/...          401 with a Digest challenge (realm "h2-realm") and a Basic one, unless the
                     request carries an Authorization field: then 200 "authorized\n" (the
                     answer is not checked here; the test reads it from the FIELD lines)
Connection options:
  --goaway-first N    the first N connections get SETTINGS and GOAWAY NO_ERROR with last
                      stream 0 before any request is taken; later ones are served
  --stream-window W   SETTINGS_INITIAL_WINDOW_SIZE W; a request body's stream window then
                      reopens by the bytes of each DATA frame (one byte: one byte at a time)
"""
import argparse
import hashlib
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

PRINT_LOCK = threading.Lock()


def say(*parts):
    with PRINT_LOCK:
        print(*parts, flush=True)


def pattern(n):
    return bytes(k % 251 for k in range(n))


def raw_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream) + payload


FRAME_DATA, FRAME_HEADERS, FRAME_SETTINGS, FRAME_PUSH_PROMISE, FRAME_PING = 0, 1, 4, 5, 6
FLAG_END_STREAM, FLAG_END_HEADERS = 0x1, 0x4


class Connection:
    def __init__(self, sock, index, args):
        self.sock = sock
        self.index = index
        self.args = args
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_outbound_headers=False,
                                           normalize_outbound_headers=False)
        self.h2 = h2.connection.H2Connection(config=config)
        self.requests = {}  # stream -> [method, path, body, maxframe, fields]
        self.pinging = False
        self.closing = False

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def raw(self, data):
        self.flush()
        self.sock.sendall(data)

    def run(self):
        say("CONNECTION", self.index)
        self.h2.initiate_connection()
        if self.args.stream_window is not None:
            self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: self.args.stream_window})
            # The connection's window never holds the body back: only the stream's does.
            self.h2.increment_flow_control_window(1 << 24)
        self.flush()
        refuse = self.index < self.args.goaway_first
        deadline = time.monotonic() + self.args.max_seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                if self.pinging:
                    self.h2.ping(b"keepbusy")
                    self.flush()
                continue
            try:
                data = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                break
            if not data:
                break
            if self.closing:
                # After our GOAWAY: what the client still sends is read and dropped.
                continue
            try:
                events = self.h2.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                say("PROTOCOL-ERROR", self.index, str(e).replace("\n", " "))
                try:
                    self.flush()
                except OSError:
                    pass
                break
            if refuse:
                # Before any request is taken: the client has to go elsewhere for all of them.
                self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
                self.flush()
                say("GOAWAY-SENT", self.index)
                refuse = False
                self.closing = True
                continue
            for ev in events:
                self.event(ev)
            try:
                self.flush()
            except OSError:
                break
        say("CLOSED", self.index)

    def event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            fields = dict(ev.headers)
            self.requests[ev.stream_id] = [fields.get(":method", ""), fields.get(":path", ""), bytearray(), 0, fields]
            say("REQUEST", self.index, ev.stream_id, fields.get(":method", ""), fields.get(":path", ""))
            for name, value in ev.headers:
                if not name.startswith(":"):
                    say("FIELD", self.index, ev.stream_id, name + ": " + value)
        elif isinstance(ev, h2.events.DataReceived):
            req = self.requests.get(ev.stream_id)
            if req is None:
                return
            req[2] += ev.data
            req[3] = max(req[3], len(ev.data))
            if req[1] == "/stall":
                return
            if self.args.stream_window is not None:
                if ev.flow_controlled_length:
                    self.h2.increment_flow_control_window(ev.flow_controlled_length, ev.stream_id)
                    self.h2.increment_flow_control_window(ev.flow_controlled_length)
            else:
                self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            req = self.requests.get(ev.stream_id)
            if req is None:
                return
            if req[2] or req[0] == "POST":
                say("BODY", self.index, ev.stream_id, len(req[2]), hashlib.sha256(req[2]).hexdigest())
                say("MAXFRAME", self.index, ev.stream_id, req[3])
            self.answer(ev.stream_id, req)

    def send_body(self, stream, body, end=True):
        """Sends body under the client's windows (which are large)."""
        at = 0
        while True:
            room = min(self.h2.local_flow_control_window(stream), self.h2.max_outbound_frame_size)
            piece = body[at:at + room]
            last = at + len(piece) >= len(body)
            self.h2.send_data(stream, piece, end_stream=end and last)
            self.flush()
            at += len(piece)
            if last:
                return
            if room == 0:
                # Wait for the client's WINDOW_UPDATE.
                data = self.sock.recv(65536)
                if not data:
                    return
                for ev in self.h2.receive_data(data):
                    if not isinstance(ev, (h2.events.WindowUpdated, h2.events.PingAckReceived)):
                        self.event(ev)

    def answer(self, stream, req):
        method, target, body = req[0], req[1], bytes(req[2])
        url = urllib.parse.urlsplit(target)
        path = url.path
        q = dict(urllib.parse.parse_qsl(url.query))
        flood = self.args.flood
        if path == "/hello":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "6"),
                                          ("content-type", "text/plain")])
            self.send_body(stream, b"hello\n")
        elif path == "/big":
            data = pattern(int(q.get("size", "100000")))
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", str(len(data)))])
            self.send_body(stream, data)
        elif path == "/echo":
            text = ("%d %s\n" % (len(body), hashlib.sha256(body).hexdigest())).encode()
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", str(len(text)))])
            self.send_body(stream, text)
        elif path == "/rst-mid-body":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "100000")])
            self.send_body(stream, pattern(20000), end=False)
            self.h2.reset_stream(stream, error_code=h2.errors.ErrorCodes.INTERNAL_ERROR)
        elif path == "/stop-mid-body":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "100000")])
            self.send_body(stream, pattern(20000), end=False)
        elif path == "/cut":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "100000")])
            self.send_body(stream, pattern(20000), end=False)
            # A FIN, no reset: what the client still sends is read until it closes.
            self.sock.shutdown(socket.SHUT_WR)
            self.closing = True
        elif path == "/bad-gzip":
            data = b"\x1f\x8b\x08\x00" + b"this is not deflate data at all" * 10
            self.h2.send_headers(stream, [(":status", "200"), ("content-encoding", "gzip"),
                                          ("content-length", str(len(data)))])
            self.send_body(stream, data)
        elif path == "/goaway-after-head":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "1000")])
            self.flush()
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.PROTOCOL_ERROR, last_stream_id=0)
            say("GOAWAY-SENT", self.index)
            self.closing = True
        elif path == "/trailers":
            data = pattern(50000)
            self.h2.send_headers(stream, [(":status", "200"), ("trailer", "x-checksum, x-note")])
            for piece in (data[:1000], data[1000:20000], data[20000:]):
                self.send_body(stream, piece, end=False)
            self.h2.send_headers(stream, [("x-checksum", hashlib.sha256(data).hexdigest()),
                                          ("x-note", "trailer fields")], end_stream=True)
        elif path == "/ping-flood":
            self.raw(b"".join(raw_frame(FRAME_PING, 0, 0, struct.pack(">Q", i)) for i in range(flood)))
        elif path == "/settings-flood":
            self.raw(raw_frame(FRAME_SETTINGS, 0, 0) * flood)
        elif path == "/empty-data-flood":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "10")])
            self.raw(raw_frame(FRAME_DATA, 0, stream) * flood)
        elif path == "/bad-status":
            # Written raw: the library would not send such a head.
            block = self.h2.encoder.encode([(":status", q.get("s", "abc")), ("content-length", "0")])
            self.raw(raw_frame(FRAME_HEADERS, FLAG_END_HEADERS | FLAG_END_STREAM, stream, block))
        elif path == "/length":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", q.get("cl", "500"))])
            self.send_body(stream, pattern(int(q.get("n", "300"))))
        elif path == "/big-header":
            fields = [(":status", "200"), ("content-length", "3")]
            fields += [("x-filler-%d" % i, "f" * 400) for i in range(int(q.get("n", "40")))]
            self.h2.send_headers(stream, fields)
            self.send_body(stream, b"ok\n")
        elif path == "/ping-first":
            self.h2.ping(b"pingpong")
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "6")])
            self.send_body(stream, b"hello\n")
        elif path == "/early-hints":
            self.h2.send_headers(stream, [(":status", "103"), ("link", "</style.css>; rel=preload")])
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "6")])
            self.send_body(stream, b"hello\n")
        elif path == "/push":
            block = self.h2.encoder.encode([(":method", "GET"), (":scheme", "http"), (":path", "/pushed"),
                                            (":authority", "127.0.0.1")])
            self.raw(raw_frame(FRAME_PUSH_PROMISE, FLAG_END_HEADERS, stream, struct.pack(">I", 2) + block))
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "6")])
            self.send_body(stream, b"hello\n")
        elif path == "/goaway-graceful":
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", "9")])
            self.flush()
            self.raw(raw_frame(7, 0, 0, struct.pack(">II", stream, 0)))
            say("GOAWAY-SENT", self.index)
            self.send_body(stream, b"graceful\n")
            self.flush()
            self.closing = True
            self.sock.shutdown(socket.SHUT_WR)
        elif path == "/ping-only":
            self.pinging = True
        elif path.startswith("/auth/"):
            if "authorization" in req[4]:
                self.h2.send_headers(stream, [(":status", "200"), ("content-length", "11")])
                self.send_body(stream, b"authorized\n")
            else:
                self.h2.send_headers(stream, [
                    (":status", "401"), ("content-length", "0"),
                    ("www-authenticate", 'Digest realm="h2-realm", nonce="a1b2c3d4", qop="auth", algorithm=MD5'),
                    ("www-authenticate", 'Basic realm="h2-realm"')], end_stream=True)
        elif path in ("/silent", "/stall"):
            pass
        else:
            self.h2.send_headers(stream, [(":status", "404"), ("content-length", "0")], end_stream=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--goaway-first", type=int, default=0)
    ap.add_argument("--stream-window", type=int)
    ap.add_argument("--flood", type=int, default=20000)
    ap.add_argument("--max-seconds", type=float, default=60.0)
    args = ap.parse_args()

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("READY", listener.getsockname()[1], flush=True)
    # Ends by itself, whatever the test did.
    threading.Timer(args.max_seconds + 5, lambda: os._exit(0)).start()

    def serve(raw, index):
        try:
            sock = raw
            if ctx is not None:
                raw.settimeout(10)
                sock = ctx.wrap_socket(raw, server_side=True)
                sock.settimeout(None)
            Connection(sock, index, args).run()
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError) as e:
            say("CLOSED", index, type(e).__name__, e)
        finally:
            try:
                raw.close()
            except OSError:
                pass

    index = 0
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, index), daemon=True).start()
        index += 1


if __name__ == "__main__":
    sys.exit(main())
