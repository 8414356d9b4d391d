"""A loopback HTTP/1.1 peer for the chunked-body benchmark. It builds each chunked stream whole
in memory before it listens, so that serving one is a few large sendall calls and the peer is
never the slower side. Paths: /one (one-byte chunks) and /16k (16 KiB chunks), each a stream of
about SIZE_MIB MiB on the wire. Prints "READY <port> <sha256 of /one's body> <sha256 of /16k's
body>" and serves connections one after the other until it is terminated."""
import hashlib
import os
import random
import socket
import sys

size = int(sys.argv[1]) * 1024 * 1024 if len(sys.argv) > 1 else 50 * 1024 * 1024
rnd = random.Random(5)


def one_byte_chunks(total):
    # "1\r\nX\r\n" per byte, then the last chunk.
    n = (total - 5) // 6
    payload = bytes(rnd.getrandbits(8) for _ in range(256)) * (n // 256 + 1)
    payload = payload[:n]
    stream = bytearray(b"1\r\n\x00\r\n" * n)
    stream[3::6] = payload
    return bytes(stream) + b"0\r\n\r\n", payload


def big_chunks(total, chunk):
    payload = os.urandom(total)
    head = b"%x\r\n" % chunk
    parts = []
    for at in range(0, total, chunk):
        piece = payload[at:at + chunk]
        parts.append(head if len(piece) == chunk else b"%x\r\n" % len(piece))
        parts.append(piece)
        parts.append(b"\r\n")
    parts.append(b"0\r\n\r\n")
    return b"".join(parts), payload


streams = {}
for path, (stream, payload) in (("/one", one_byte_chunks(size)), ("/16k", big_chunks(size, 16384))):
    streams[path] = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + stream,
                     hashlib.sha256(payload).hexdigest())

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print("READY %d %s %s" % (srv.getsockname()[1], streams["/one"][1], streams["/16k"][1]), flush=True)
while True:
    conn, _ = srv.accept()
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            data = conn.recv(65536)
            if not data:
                break
            request += data
        path = request.split(b" ", 2)[1].decode() if request.count(b" ") >= 2 else ""
        if path in streams:
            view = memoryview(streams[path][0])
            for at in range(0, len(view), 4 << 20):
                conn.sendall(view[at:at + (4 << 20)])
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        conn.close()
