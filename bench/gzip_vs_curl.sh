#!/usr/bin/env bash
# Decoding a gzip body: linkprobe-cli --compressed against curl --compressed, on one nginx over
# loopback, in the same run. nginx sends a 100 MiB text file that is stored gzipped
# (gzip_static), so the server does no compressing and both clients get the same coded bytes.
# Both decoded outputs are first checked byte for byte against the file; then the downloads run
# interleaved to /dev/null. Prints the medians, the decoded throughput, the ratio
# (linkprobe-cli / curl: above 1.0 is faster) and the peak memory of every process.
#
#   bench/gzip_vs_curl.sh [BUILD_DIR]      (default build; needs linkprobe-cli)
#   LP_BENCH_SIZE_MIB=100 LP_BENCH_RUNS=7
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
SIZE_MIB=${LP_BENCH_SIZE_MIB:-100}
RUNS=${LP_BENCH_RUNS:-7}
PY=/usr/bin/python3

[ -x "$CLI" ] || { echo "gzip_vs_curl: $CLI is not built (cmake --build $BUILD --target linkprobe-cli)" >&2; exit 1; }

BENCH_NAME=gzip_vs_curl
BENCH_TOOLS=gzip
source bench/nginx_peer.sh

echo "making the test file ($SIZE_MIB MiB of text) and its gzip form..." >&2
# JSON lines of words from a vocabulary of a few thousand, with numbers: gzip -6 makes them a
# little less than half as long.
$PY - "$D/www/big.txt" "$SIZE_MIB" <<'EOF_PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
letters = "abcdefghijklmnopqrstuvwxyz"
vocab = ["".join(rnd.choice(letters) for _ in range(rnd.randint(2, 10))) for _ in range(4000)]
size = mib * 1024 * 1024
with open(path, "wb") as f:
    written = 0
    while written < size:
        lines = []
        for _ in range(2000):
            words = rnd.choices(vocab, k=rnd.randint(4, 14))
            lines.append('{"id": %d, "text": "%s"}\n' % (rnd.randint(0, 10**9), " ".join(words)))
        block = "".join(lines).encode()[: size - written]
        f.write(block)
        written += len(block)
EOF_PY
gzip -6 -k "$D/www/big.txt"
CODED=$(stat -c %s "$D/www/big.txt.gz")

bench_nginx_start "types { text/plain txt; } gzip_static on; gzip_http_version 1.0;"

URL=http://127.0.0.1:$PORT/big.txt

echo "checking that the body comes gzipped and both decoded outputs byte for byte..." >&2
curl -sS --compressed -D "$D/curl-header.txt" -o /dev/null "$URL"
grep -qi '^Content-Encoding: gzip' "$D/curl-header.txt" ||
  { echo "gzip_vs_curl: nginx did not send the gzip form" >&2; exit 1; }
want=$(sha256sum < "$D/www/big.txt" | cut -d' ' -f1)
got_lp=$("$CLI" get "$URL" --compressed --log "$D/IcsLog.log" | sha256sum | cut -d' ' -f1)
got_curl=$(curl -sS --compressed "$URL" | sha256sum | cut -d' ' -f1)
[ "$got_lp" = "$want" ] || { echo "gzip_vs_curl: linkprobe-cli's output differs from the file" >&2; exit 1; }
[ "$got_curl" = "$want" ] || { echo "gzip_vs_curl: curl's output differs from the file" >&2; exit 1; }
grep -q "gzip content uncompressed from $CODED bytes to $((SIZE_MIB * 1024 * 1024)) bytes" "$D/IcsLog.log" ||
  { echo "gzip_vs_curl: linkprobe-cli did not decode the gzip body" >&2; exit 1; }
rm -f "$D/IcsLog.log"

PYTHONPATH=bench $PY - "$CLI" "$URL" "$RUNS" "$SIZE_MIB" "$CODED" "$D" <<'EOF_PY'
import os, statistics, sys
import timed_run
cli, url, runs, size_mib, coded, d = sys.argv[1:]
runs, size_mib, coded = int(runs), int(size_mib), int(coded)
rss_file = os.path.join(d, "rss.txt")

def run(argv):
    return timed_run.run(argv, rss_file)

lp, cu, lp_rss, cu_rss = [], [], [], []
log = os.path.join(d, "IcsLog.log")
for i in range(runs):
    w, m = run([cli, "get", url, "--compressed", "-o", "/dev/null", "--log", log]); lp.append(w); lp_rss.append(m)
    os.remove(log)
    w, m = run(["curl", "-sS", "--compressed", "-o", "/dev/null", url]); cu.append(w); cu_rss.append(m)
    print("run %d: linkprobe-cli %.3fs curl %.3fs" % (i + 1, lp[-1], cu[-1]), file=sys.stderr)

med = statistics.median
mib = float(size_mib)
print("Decoding a gzip body of %d MiB (%.1f MiB coded) over loopback, median of %d interleaved runs"
      % (size_mib, coded / 1048576.0, runs))
print("  linkprobe-cli --compressed %7.3f s  %7.1f MiB/s decoded  peak RSS %6.1f MiB"
      % (med(lp), mib / med(lp), max(lp_rss) / 1024))
print("  curl --compressed          %7.3f s  %7.1f MiB/s decoded  peak RSS %6.1f MiB"
      % (med(cu), mib / med(cu), max(cu_rss) / 1024))
print("  throughput ratio linkprobe-cli / curl: %.2f" % (med(cu) / med(lp)))
EOF_PY
