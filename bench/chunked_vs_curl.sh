#!/usr/bin/env bash
# A chunked body of many small chunks: linkprobe-cli against curl, in the same run, on one python
# peer over loopback that holds each stream ready in memory. Two streams of about 50 MiB on the
# wire: one-byte chunks (8.7 million chunks, where the per-chunk cost of decoding and writing
# shows) and 16 KiB chunks. Both outputs are first checked byte for byte (SHA-256); then the
# downloads run interleaved to /dev/null. Prints the medians, the payload throughput, the ratio
# (linkprobe-cli / curl: above 1.0 is faster) and the number of write() calls of each program on
# each stream (counted once under strace, outside the timed runs).
#
#   bench/chunked_vs_curl.sh [BUILD_DIR]      (default build; needs linkprobe-cli)
#   LP_BENCH_SIZE_MIB=50 LP_BENCH_RUNS=7
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
SIZE_MIB=${LP_BENCH_SIZE_MIB:-50}
RUNS=${LP_BENCH_RUNS:-7}
PY=/usr/bin/python3

[ -x "$CLI" ] || { echo "chunked_vs_curl: $CLI is not built (cmake --build $BUILD --target linkprobe-cli)" >&2; exit 1; }
for tool in curl strace /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "chunked_vs_curl: $(basename "$tool") is not installed" >&2; exit 1; }
done

D=$(mktemp -d /tmp/lp-bench-XXXXXX)
PEER_PID=
cleanup() {
  if [ -n "$PEER_PID" ]; then
    kill -TERM "$PEER_PID" 2>/dev/null || true
    wait "$PEER_PID" 2>/dev/null || true
  fi
  rm -rf "$D"
}
trap cleanup EXIT

echo "building the chunked streams ($SIZE_MIB MiB each)..." >&2
$PY -u bench/chunked_peer.py "$SIZE_MIB" > "$D/peer.out" &
PEER_PID=$!
for _ in $(seq 600); do
  grep -q '^READY ' "$D/peer.out" 2>/dev/null && break
  kill -0 "$PEER_PID" 2>/dev/null || { echo "chunked_vs_curl: the peer did not start" >&2; exit 1; }
  sleep 0.1
done
read -r _ PORT SHA_ONE SHA_16K < "$D/peer.out"
[ -n "${SHA_16K:-}" ] || { echo "chunked_vs_curl: the peer did not start in time" >&2; exit 1; }

echo "checking both outputs byte for byte..." >&2
for pair in "one $SHA_ONE" "16k $SHA_16K"; do
  set -- $pair
  url=http://127.0.0.1:$PORT/$1
  got_lp=$("$CLI" get "$url" | sha256sum | cut -d' ' -f1)
  got_curl=$(curl -sS "$url" | sha256sum | cut -d' ' -f1)
  [ "$got_lp" = "$2" ] || { echo "chunked_vs_curl: linkprobe-cli's output of /$1 differs" >&2; exit 1; }
  [ "$got_curl" = "$2" ] || { echo "chunked_vs_curl: curl's output of /$1 differs" >&2; exit 1; }
done

PYTHONPATH=bench $PY - "$CLI" "$PORT" "$RUNS" "$D" <<'EOF_PY'
import os, re, statistics, subprocess, sys
import timed_run
cli, port, runs, d = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rss_file = os.path.join(d, "rss.txt")
streams = [("one", "one-byte chunks"), ("16k", "16 KiB chunks")]

def argv(prog, path):
    url = "http://127.0.0.1:%s/%s" % (port, path)
    return [cli, "get", url, "-o", "/dev/null"] if prog == "lp" else ["curl", "-sS", "-o", "/dev/null", url]

def payload_bytes(path):
    # What the program wrote: counted through a pipe, outside the timed runs.
    url = "http://127.0.0.1:%s/%s" % (port, path)
    p = subprocess.run([cli, "get", url], stdout=subprocess.PIPE, check=True)
    return len(p.stdout)

def write_calls(prog, path):
    out = os.path.join(d, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-e", "trace=write,writev", "-o", out] + argv(prog, path),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    calls = 0
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(write|writev)\s*$", line)
            if m:
                calls += int(m.group(1))
    return calls

times = {(p, s): [] for p in ("lp", "curl") for s, _ in streams}
for i in range(runs):
    for s, _ in streams:
        for p in ("lp", "curl"):
            w, _m = timed_run.run(argv(p, s), rss_file)
            times[(p, s)].append(w)
        print("run %d /%s: lp %.3fs curl %.3fs" % (i + 1, s, times[("lp", s)][-1], times[("curl", s)][-1]),
              file=sys.stderr)

med = statistics.median
for s, title in streams:
    mib = payload_bytes(s) / 1048576.0
    lp, curl = med(times[("lp", s)]), med(times[("curl", s)])
    print("%s: %.1f MiB of payload in a chunked stream to /dev/null, median of %d interleaved runs" % (title, mib, runs))
    print("  linkprobe-cli  %8.3f s  %8.1f MiB/s  %9d write calls" % (lp, mib / lp, write_calls("lp", s)))
    print("  curl           %8.3f s  %8.1f MiB/s  %9d write calls" % (curl, mib / curl, write_calls("curl", s)))
    print("  throughput ratio linkprobe-cli / curl: %.2f" % (curl / lp))
EOF_PY
