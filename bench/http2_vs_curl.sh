#!/usr/bin/env bash
# linkprobe-cli against curl over HTTP/2 (h2 by ALPN over TLS 1.3), on one nginx over loopback
# ("listen ... ssl http2"), in the same run: a large download (default 512 MiB) to /dev/null by
# linkprobe-cli get --http2 --no-log and by curl --http2, interleaved; both outputs are first
# checked byte for byte against the file, and both clients must have spoken HTTP/2. Prints the
# medians, the throughput ratio (curl's time / ours: above 1.0 is better), each client's CPU time
# (user + system) and how busy nginx's worker was meanwhile, and the peak memory of each client
# for the large file and for one 8 times smaller (memory that does not grow with the size shows
# as the same figure). Then the instructions per byte of one download of each under callgrind
# (whole process, libraries included; the kernel is not counted; instruction counts do not
# depend on the machine's load), and their ratio (ours / curl's: below 1.0 is fewer).
#
#   bench/http2_vs_curl.sh [BUILD_DIR]      (default build; needs linkprobe-cli)
#   LP_BENCH_SIZE_MIB=512 LP_BENCH_RUNS=7 LP_BENCH_CALLGRIND_MIB=512 (0: no callgrind part)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
SIZE_MIB=${LP_BENCH_SIZE_MIB:-512}
SMALL_MIB=$((SIZE_MIB / 8))
RUNS=${LP_BENCH_RUNS:-7}
CG_MIB=${LP_BENCH_CALLGRIND_MIB:-$SIZE_MIB}
PY=/usr/bin/python3

[ -x "$CLI" ] || { echo "http2_vs_curl: $CLI is not built (cmake --build $BUILD --target linkprobe-cli)" >&2; exit 1; }
curl --version | grep -qw HTTP2 || { echo "http2_vs_curl: this curl has no HTTP/2" >&2; exit 1; }

BENCH_NAME=http2_vs_curl
BENCH_TOOLS=openssl
[ "$CG_MIB" -gt 0 ] && BENCH_TOOLS="openssl valgrind"
source bench/nginx_peer.sh

echo "making the certificate and the test files ($SIZE_MIB and $SMALL_MIB MiB)..." >&2
bench_tls_cert
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$D/www/big.bin"
head -c $((SMALL_MIB * 1024 * 1024)) "$D/www/big.bin" > "$D/www/small.bin"
if [ "$CG_MIB" -gt 0 ]; then
  head -c $((CG_MIB * 1024 * 1024)) "$D/www/big.bin" > "$D/www/cg.bin"
fi

BENCH_LISTEN_OPTS="ssl http2" bench_nginx_start \
  "ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem; ssl_protocols TLSv1.3;"
BASE=https://127.0.0.1:$PORT
LP=("$CLI" get --http2 --no-log --cacert "$D/cert.pem" --tls-version 1.3)
CURL=(curl -sS --http2 --cacert "$D/cert.pem" --tlsv1.3)

echo "checking the outputs byte for byte, and that both spoke HTTP/2..." >&2
want=$(sha256sum < "$D/www/big.bin" | cut -d' ' -f1)
for out in "$("${LP[@]}" "$BASE/big.bin" | sha256sum | cut -d' ' -f1)" \
           "$("${CURL[@]}" "$BASE/big.bin" | sha256sum | cut -d' ' -f1)"; do
  [ "$out" = "$want" ] || { echo "http2_vs_curl: an output differs from the file" >&2; exit 1; }
done
"${LP[@]}" "$BASE/small.bin" -o /dev/null --json "$D/report.json"
grep -q '"protocol": *"HTTP/2"' "$D/report.json" ||
  { echo "http2_vs_curl: linkprobe-cli did not speak HTTP/2 (its report: $(grep -o '"protocol": *"[^"]*"' "$D/report.json" | head -1))" >&2; exit 1; }
v=$("${CURL[@]}" "$BASE/small.bin" -o /dev/null -w '%{http_version}')
[ "$v" = 2 ] || { echo "http2_vs_curl: curl spoke HTTP/$v, not HTTP/2" >&2; exit 1; }
WORKER=$(pgrep -P "$NGINX_PID" | head -1)

PYTHONPATH=bench $PY - "$RUNS" "$SIZE_MIB" "$SMALL_MIB" "$D" "$BASE" "${WORKER:-0}" "${LP[@]}" -- "${CURL[@]}" <<'EOF_PY'
import os, statistics, sys
import timed_run
runs, size_mib, small_mib, d, base, worker = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                              sys.argv[4], sys.argv[5], int(sys.argv[6]))
rest = sys.argv[7:]
lp, curl = rest[:rest.index("--")], rest[rest.index("--") + 1:]
rss_file = os.path.join(d, "rss.txt")
names = ["linkprobe-cli --http2", "curl --http2"]
clients = [lp, curl]
walls, rss, cpus, busy = ([[] for _ in names] for _ in range(4))
for i in range(runs):
    for k, c in enumerate(clients):
        w, m, cpu, p = timed_run.run_cpu(c + [base + "/big.bin", "-o", "/dev/null"], rss_file, worker or None)
        walls[k].append(w)
        rss[k].append(m)
        cpus[k].append(cpu)
        busy[k].append(p / w)
    print("run %d: " % (i + 1) + ", ".join("%s %.3fs" % (n, w[-1]) for n, w in zip(names, walls)), file=sys.stderr)
small_rss = [[] for _ in names]
for i in range(3):
    for k, c in enumerate(clients):
        small_rss[k].append(timed_run.run(c + [base + "/small.bin", "-o", "/dev/null"], rss_file)[1])

med = statistics.median
print("Download of %d MiB over HTTP/2 (TLS 1.3) from nginx on loopback, median of %d interleaved runs"
      % (size_mib, runs))
for n, w, m, c, b, s in zip(names, walls, rss, cpus, busy, small_rss):
    print("  %-22s %7.3f s  %7.1f MiB/s  CPU %5.2f s  nginx busy %3.0f%%  peak RSS %6.1f MiB (%6.1f MiB for %d MiB)"
          % (n, med(w), size_mib / med(w), med(c), 100 * med(b), max(m) / 1024, max(s) / 1024, small_mib))
print("  throughput ratio linkprobe-cli / curl: %.2f" % (med(walls[1]) / med(walls[0])))
EOF_PY

[ "$CG_MIB" -gt 0 ] || exit 0
# count NAME ARGV...: the instructions of one run under callgrind (the "totals:" line).
count() {
  local name=$1
  shift
  local out="$D/callgrind.$name"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$D/valgrind.$name.log" ||
    { echo "http2_vs_curl: $name failed under valgrind" >&2; cat "$D/valgrind.$name.log" >&2; exit 1; }
  awk '/^totals:/ { print $2 }' "$out"
}
echo "counting the instructions of one download each under callgrind ($CG_MIB MiB)..." >&2
BYTES=$(stat -c %s "$D/www/cg.bin")
lp=$(count lp "${LP[@]}" "$BASE/cg.bin" -o /dev/null)
cu=$(count curl "${CURL[@]}" "$BASE/cg.bin" -o /dev/null)
$PY - "$CG_MIB" "$BYTES" "$lp" "$cu" <<'EOF_PY'
import sys
mib, size, lp, curl = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print("Instructions per byte of one %d MiB download over HTTP/2 (callgrind)" % mib)
print("  linkprobe-cli --http2 %.3f  curl --http2 %.3f  ratio %.3f   (instructions: %d and %d)"
      % (lp / size, curl / size, lp / curl, lp, curl))
EOF_PY
