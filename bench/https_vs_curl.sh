#!/usr/bin/env bash
# linkprobe-cli against curl over TLS, on one nginx over loopback, in the same run: a large
# download (default 512 MiB) to /dev/null by linkprobe-cli with its protocol log (which traces
# every TLS step), by linkprobe-cli --no-log and by curl, interleaved; all three outputs are
# first checked byte for byte against the file. Prints the medians, the ratios (curl's time /
# ours: above 1.0 is better) and the peak memory of every process. A fourth runner has the
# request report attached (--no-log --json FILE): its time against --no-log's is the cost of
# the report, printed as a ratio (1.00: none). Each client's CPU time (user + system) is shown
# beside its wall time, with how busy nginx's worker was meanwhile: a worker busy for nearly
# all of the download is what bounds the wall time, whichever client fetches. Then, when bench_http is built, 1,000 sequential
# keep-alive GETs of a small file over one TLS connection: bench_http (TSslHttpCli) against one
# curl invocation with 1,000 URLs, interleaved.
#
#   bench/https_vs_curl.sh [BUILD_DIR]      (default build; needs linkprobe-cli, bench_http)
#   LP_BENCH_SIZE_MIB=512 LP_BENCH_RUNS=5 LP_BENCH_TLS=1.3 LP_BENCH_GETS=1000
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
SIZE_MIB=${LP_BENCH_SIZE_MIB:-512}
RUNS=${LP_BENCH_RUNS:-5}
TLS=${LP_BENCH_TLS:-1.3}
GETS=${LP_BENCH_GETS:-1000}
DRIVER=$BUILD/bench/bench_http
PY=/usr/bin/python3

[ -x "$CLI" ] || { echo "https_vs_curl: $CLI is not built (cmake --build $BUILD --target linkprobe-cli)" >&2; exit 1; }

BENCH_NAME=https_vs_curl
BENCH_TOOLS=openssl
source bench/nginx_peer.sh

echo "making the certificate and the test file ($SIZE_MIB MiB)..." >&2
bench_tls_cert
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$D/www/big.bin"
head -c 1024 /dev/urandom > "$D/www/small.bin"

BENCH_LISTEN_OPTS=ssl bench_nginx_start \
  "ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem; ssl_protocols TLSv1.2 TLSv1.3;
   keepalive_requests 100000; keepalive_timeout 65s;"
URL=https://127.0.0.1:$PORT/big.bin
LP=("$CLI" get "$URL" --cacert "$D/cert.pem" --tls-version "$TLS")
CURL=(curl -sS --cacert "$D/cert.pem" "--tlsv$TLS" --tls-max "$TLS" "$URL")

echo "checking the outputs byte for byte..." >&2
want=$(sha256sum < "$D/www/big.bin" | cut -d' ' -f1)
for out in "$("${LP[@]}" --log "$D/IcsLog.log" | sha256sum | cut -d' ' -f1)" \
           "$("${LP[@]}" --no-log | sha256sum | cut -d' ' -f1)" \
           "$("${CURL[@]}" | sha256sum | cut -d' ' -f1)"; do
  [ "$out" = "$want" ] || { echo "https_vs_curl: an output differs from the file" >&2; exit 1; }
done
grep -q "Secure connection with TLSv$TLS" "$D/IcsLog.log" ||
  { echo "https_vs_curl: linkprobe-cli did not use TLS $TLS" >&2; exit 1; }
rm -f "$D/IcsLog.log"

SMALL=https://127.0.0.1:$PORT/small.bin
CURL_CFG=$D/curl-gets.cfg
for _ in $(seq "$GETS"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$SMALL"; done > "$CURL_CFG"
export LP_BENCH_TLS_SMALL_URL=$SMALL LP_BENCH_CACERT=$D/cert.pem LP_BENCH_GETS=$GETS LP_BENCH_TLS=$TLS
[ -x "$DRIVER" ] || { echo "https_vs_curl: $DRIVER is not built: no keep-alive part" >&2; DRIVER=; }
WORKER=$(pgrep -P "$NGINX_PID" | head -1)

PYTHONPATH=bench $PY - "$RUNS" "$SIZE_MIB" "$TLS" "$D" "$DRIVER" "$CURL_CFG" "$GETS" "${WORKER:-0}" "${LP[@]}" -- "${CURL[@]}" <<'EOF_PY'
import os, statistics, sys
import timed_run
runs, size_mib, tls, d = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
driver, curl_cfg, gets, worker = sys.argv[5], sys.argv[6], int(sys.argv[7]), int(sys.argv[8])
rest = sys.argv[9:]
lp, curl = rest[:rest.index("--")], rest[rest.index("--") + 1:]
rss_file = os.path.join(d, "rss.txt")
log = os.path.join(d, "IcsLog.log")

report = os.path.join(d, "report.json")
names = ["linkprobe-cli (log)", "linkprobe-cli --no-log", "curl", "linkprobe-cli --json"]
argvs = [lp + ["-o", "/dev/null", "--log", log], lp + ["-o", "/dev/null", "--no-log"], curl + ["-o", "/dev/null"],
         lp + ["-o", "/dev/null", "--no-log", "--json", report]]
walls = [[] for _ in names]
rss = [[] for _ in names]
cpus = [[] for _ in names]
busy = [[] for _ in names]
for i in range(runs):
    for k, argv in enumerate(argvs):
        w, m, c, p = timed_run.run_cpu(argv, rss_file, worker or None)
        walls[k].append(w)
        rss[k].append(m)
        cpus[k].append(c)
        busy[k].append(p / w)
        if os.path.exists(log):
            os.remove(log)
    print("run %d: " % (i + 1) + ", ".join("%s %.2fs" % (n, w[-1]) for n, w in zip(names, walls)),
          file=sys.stderr)

med = statistics.median
print("Download of %d MiB over TLS %s on loopback, median of %d interleaved runs" % (size_mib, tls, runs))
for n, w, m, c, b in zip(names, walls, rss, cpus, busy):
    print("  %-24s %7.2f s  %7.1f MiB/s  peak RSS %6.1f MiB  CPU %5.2f s  nginx busy %3.0f%%"
          % (n, med(w), size_mib / med(w), max(m) / 1024, med(c), 100 * med(b)))
print("  throughput ratio linkprobe-cli / curl: %.2f with the log, %.2f with --no-log"
      % (med(walls[2]) / med(walls[0]), med(walls[2]) / med(walls[1])))
print("  cost of the request report: time with --json / time with --no-log = %.3f"
      % (med(walls[3]) / med(walls[1])))
print("  cost of the protocol log: time with the log / time with --no-log = %.2f"
      % (med(walls[0]) / med(walls[1])))

if driver:
    # The keep-alive driver's time is its whole process, as curl's is.
    gnames = ["bench_http (TSslHttpCli)", "curl -K"]
    gargvs = [[driver, "--benchmark_filter=BM_KeepAliveGetsTls/", "--benchmark_min_time=0.001"],
              curl[:curl.index("--tlsv" + tls)] + ["--tlsv" + tls, "--tls-max", tls, "-K", curl_cfg]]
    gwalls = [[] for _ in gnames]
    grss = [[] for _ in gnames]
    for i in range(runs):
        for k, argv in enumerate(gargvs):
            w, m = timed_run.run(argv, rss_file)
            gwalls[k].append(w)
            grss[k].append(m)
        print("keep-alive run %d: " % (i + 1) + ", ".join("%s %.3fs" % (n, w[-1]) for n, w in zip(gnames, gwalls)),
              file=sys.stderr)
    print("%d sequential keep-alive GETs of a 1 KiB file over one TLS %s connection, median of %d interleaved runs"
          % (gets, tls, runs))
    for n, w, m in zip(gnames, gwalls, grss):
        print("  %-24s %7.3f s  %7.0f req/s  peak RSS %6.1f MiB" % (n, med(w), gets / med(w), max(m) / 1024))
    print("  request-rate ratio bench_http / curl: %.2f" % (med(gwalls[1]) / med(gwalls[0])))
EOF_PY
