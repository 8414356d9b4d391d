#!/usr/bin/env python3
"""An HTTP/1.1 server for series of tests (linkprobe-cli --repeat): keep-alive, one thread per
connection, and it counts what a series must prove from the server's side.

  --fail-every N   every Nth request (counted as they arrive, over all connections) fails:
  --fail-how HOW   "status": a 500 answer; "close": the connection closes without an answer
  --hold-until K   no answer goes before K connections have been open at the same time (at most
                   --hold-ms milliseconds; after that the answer is a 503 that says so)

Prints "READY <port>", then "ACTIVE <n>" each time a connection opens (n: open at that moment)
and "REQUEST <n> <path>" for each request.
"""
import argparse
import socket
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--fail-every", type=int, default=0)
parser.add_argument("--fail-how", choices=["status", "close"], default="status")
parser.add_argument("--hold-until", type=int, default=0)
parser.add_argument("--hold-ms", type=int, default=10000)
args = parser.parse_args()

lock = threading.Condition()
state = {"active": 0, "most": 0, "requests": 0}


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def answer(conn, status, reason, body):
    head = "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (status, reason, len(body))
    conn.sendall(head.encode() + body)


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending[0]:
        data = conn.recv(65536)
        if not data:
            return None
        pending[0] += data
    head, rest = pending[0].split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None
        rest += data
    pending[0] = rest[length:]
    return head.split(b"\r\n")[0].decode("latin-1")


def serve(conn):
    with lock:
        state["active"] += 1
        state["most"] = max(state["most"], state["active"])
        say("ACTIVE %d" % state["active"])
        lock.notify_all()
    pending = [b""]
    try:
        while True:
            line = read_request(conn, pending)
            if line is None:
                return
            with lock:
                state["requests"] += 1
                number = state["requests"]
            parts = line.split(" ")
            say("REQUEST %d %s" % (number, parts[1] if len(parts) > 1 else ""))
            if args.hold_until > 0:
                with lock:
                    held = lock.wait_for(lambda: state["most"] >= args.hold_until, timeout=args.hold_ms / 1000.0)
                if not held:
                    answer(conn, 503, "Not Held", b"fewer connections at once than --hold-until\n")
                    continue
            if args.fail_every > 0 and number % args.fail_every == 0:
                if args.fail_how == "close":
                    return
                answer(conn, 500, "Internal Server Error", b"failed on purpose\n")
                continue
            answer(conn, 200, "OK", b"ok\n")
    except OSError:
        pass
    finally:
        with lock:
            state["active"] -= 1
        try:
            conn.close()
        except OSError:
            pass


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(512)
say("READY %d" % listener.getsockname()[1])
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
