#!/usr/bin/python3
"""A TLS server that sends many small records at once and closes, for the socket tests.

Listens on 127.0.0.1 (port chosen by the kernel) and prints "READY <port>". For one
connection: after the handshake sends --records records, record i holding 1 + (i * 37) % 300
pattern bytes (byte k of the whole stream is k % 251), each with its own write so that each
is a record of its own; then sends close_notify and closes the TCP connection at once,
without waiting for the client's close_notify. Prints "SENT <bytes>".
"""
import argparse
import socket
import ssl
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--records", type=int, default=2000)
    ap.add_argument("--max-seconds", type=float, default=60.0)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    # No session tickets: after the handshake the stream holds only the records below.
    ctx.num_tickets = 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.max_seconds)
    print("READY", listener.getsockname()[1], flush=True)
    raw, _ = listener.accept()
    raw.settimeout(args.max_seconds)
    conn = ctx.wrap_socket(raw, server_side=True)

    # Builds the whole stream first, so that the records leave back to back.
    total = sum(1 + (i * 37) % 300 for i in range(args.records))
    stream = bytes(k % 251 for k in range(total))
    pieces = []
    at = 0
    for i in range(args.records):
        n = 1 + (i * 37) % 300
        pieces.append(stream[at:at + n])
        at += n
    for piece in pieces:
        conn.write(piece)
    # close_notify without waiting for the answer, then the TCP close.
    conn.setblocking(False)
    try:
        conn.unwrap()
    except (ssl.SSLError, OSError):
        pass
    raw.close()
    print("SENT", total, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
