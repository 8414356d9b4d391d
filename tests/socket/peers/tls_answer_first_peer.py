#!/usr/bin/python3
"""A TLS server that answers before it reads the request body, for the socket tests.

Listens on 127.0.0.1 (port chosen by the kernel) and prints "READY <port>". For one
connection: reads the request head, sends "HTTP/1.0 200 OK" with --reply-bytes pattern
bytes (byte i is i % 251) while the client is still sending its body, waits --pause
seconds, then reads the whole body (Content-Length) and prints "BODY <bytes>". It closes
only when the client does, or after --max-seconds.
"""
import argparse
import socket
import ssl
import sys
import time


def say(*parts):
    print(*parts, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--reply-bytes", type=int, default=32768)
    ap.add_argument("--pause", type=float, default=0.5)
    ap.add_argument("--max-seconds", type=float, default=60.0)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.max_seconds)
    say("READY", listener.getsockname()[1])
    raw, _ = listener.accept()
    raw.settimeout(args.max_seconds)
    conn = ctx.wrap_socket(raw, server_side=True)

    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            say("EOF in head")
            return 1
        data += piece
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())

    reply = (bytes(range(251)) * (args.reply_bytes // 251 + 1))[:args.reply_bytes]
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
    time.sleep(args.pause)

    got = len(body)
    while got < length:
        piece = conn.recv(1 << 20)
        if not piece:
            break
        got += len(piece)
    say("BODY", got)

    # Wait for the client's close.
    try:
        while conn.recv(65536):
            pass
    except (ssl.SSLError, OSError):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
