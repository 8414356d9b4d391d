#!/usr/bin/env bash
# LinkProbe's HTTP client against curl, on one nginx over loopback, in the same run:
#   1. a large download (default 1 GiB) by linkprobe-cli and by curl, interleaved, to /dev/null;
#      both outputs are first checked byte for byte against the file;
#   2. 1,000 sequential keep-alive GETs of a small file: bench_http (THttpCli) against one curl
#      invocation with 1,000 URLs.
# Prints the medians, the ratios (LinkProbe / curl: above 1.0 is better for throughput and rate)
# and the peak memory of every process.
#
#   bench/http_vs_curl.sh [BUILD_DIR]      (default build; needs linkprobe-cli and bench_http)
#   LP_BENCH_SIZE_MIB=1024 LP_BENCH_RUNS=5 LP_BENCH_GETS=1000
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
DRIVER=$BUILD/bench/bench_http
SIZE_MIB=${LP_BENCH_SIZE_MIB:-1024}
RUNS=${LP_BENCH_RUNS:-5}
GETS=${LP_BENCH_GETS:-1000}
PY=/usr/bin/python3

for f in "$CLI" "$DRIVER"; do
  [ -x "$f" ] || { echo "http_vs_curl: $f is not built (cmake --build $BUILD --target linkprobe-cli bench_http)" >&2; exit 1; }
done

BENCH_NAME=http_vs_curl
source bench/nginx_peer.sh

echo "making the test files ($SIZE_MIB MiB)..." >&2
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$D/www/big.bin"
head -c 1024 /dev/urandom > "$D/www/small.bin"

bench_nginx_start "keepalive_requests 100000; keepalive_timeout 65s;"

BIG=http://127.0.0.1:$PORT/big.bin
SMALL=http://127.0.0.1:$PORT/small.bin

echo "checking both outputs byte for byte..." >&2
want=$(sha256sum < "$D/www/big.bin" | cut -d' ' -f1)
got_lp=$("$CLI" get "$BIG" --log "$D/IcsLog.log" | sha256sum | cut -d' ' -f1)
got_curl=$(curl -sS "$BIG" | sha256sum | cut -d' ' -f1)
[ "$got_lp" = "$want" ] || { echo "http_vs_curl: linkprobe-cli's output differs from the file" >&2; exit 1; }
[ "$got_curl" = "$want" ] || { echo "http_vs_curl: curl's output differs from the file" >&2; exit 1; }
rm -f "$D/IcsLog.log"

CURL_CFG=$D/curl-gets.cfg
for _ in $(seq "$GETS"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$SMALL"; done > "$CURL_CFG"

export LP_BENCH_SMALL_URL=$SMALL LP_BENCH_GETS=$GETS
PYTHONPATH=bench $PY - "$CLI" "$DRIVER" "$BIG" "$CURL_CFG" "$RUNS" "$SIZE_MIB" "$GETS" "$D" <<'EOF'
import os, statistics, sys
import timed_run
cli, driver, big, curl_cfg, runs, size_mib, gets, d = sys.argv[1:]
runs, size_mib, gets = int(runs), int(size_mib), int(gets)

rss_file = os.path.join(d, "rss.txt")

def run(argv):
    return timed_run.run(argv, rss_file)

lp_dl, curl_dl, lp_rss, curl_rss = [], [], [], []
lp_gets, curl_gets, drv_rss, curlg_rss = [], [], [], []
log = os.path.join(d, "IcsLog.log")
for i in range(runs):
    w, m = run([cli, "get", big, "-o", "/dev/null", "--log", log]); lp_dl.append(w); lp_rss.append(m)
    os.remove(log)
    w, m = run(["curl", "-sS", "-o", "/dev/null", big]); curl_dl.append(w); curl_rss.append(m)
    w, m = run([driver, "--benchmark_filter=BM_KeepAliveGets/", "--benchmark_min_time=0.001"])
    drv_rss.append(m)
    lp_gets.append(w)
    w, m = run(["curl", "-sS", "-K", curl_cfg]); curl_gets.append(w); curlg_rss.append(m)
    print("run %d: download lp %.2fs curl %.2fs; %d GETs lp %.3fs curl %.3fs" %
          (i + 1, lp_dl[-1], curl_dl[-1], gets, lp_gets[-1], curl_gets[-1]), file=sys.stderr)

med = statistics.median
mib = float(size_mib)
print("Download of %d MiB over loopback, median of %d interleaved runs" % (size_mib, runs))
print("  linkprobe-cli  %8.2f s  %8.1f MiB/s  peak RSS %6.1f MiB" % (med(lp_dl), mib / med(lp_dl), max(lp_rss) / 1024))
print("  curl           %8.2f s  %8.1f MiB/s  peak RSS %6.1f MiB" % (med(curl_dl), mib / med(curl_dl), max(curl_rss) / 1024))
print("  throughput ratio linkprobe-cli / curl: %.2f" % (med(curl_dl) / med(lp_dl)))
print("%d sequential keep-alive GETs of a 1 KiB file, median of %d interleaved runs (whole process)" % (gets, runs))
print("  bench_http     %8.3f s  %8.0f req/s  peak RSS %6.1f MiB" % (med(lp_gets), gets / med(lp_gets), max(drv_rss) / 1024))
print("  curl -K        %8.3f s  %8.0f req/s  peak RSS %6.1f MiB" % (med(curl_gets), gets / med(curl_gets), max(curlg_rss) / 1024))
print("  request-rate ratio bench_http / curl: %.2f" % (med(curl_gets) / med(lp_gets)))
EOF
