#!/usr/bin/env bash
# Many small GETs over one HTTP/2 connection (h2 by ALPN over TLS 1.3) to one nginx on loopback
# ("listen ... ssl http2"): bench_http's BM_Http2Gets (one TSslHttpCli with HTTP/2 on; its
# connection and HTTP/2 session carry every request, one stream each; the run fails unless they
# do) against one curl --http2 invocation with the same URLs (curl reuses its connection: checked
# first, with its HTTP version), interleaved. Each figure is the whole process, start and
# handshake included, as curl's is. Prints the medians, the request rates, the ratio (curl's time
# / ours: above 1.0 is better) and the peak memory of each. Each also runs with a single GET
# (process start, handshake, one request), interleaved too: the difference of the medians is the
# time of the other requests alone, and their rate and ratio are printed as well.
#
# With LP_BENCH_PIN="A B" nginx's worker runs on CPU A and each client on CPU B (taskset): the
# figures then vary less from run to run than when the scheduler places them.
#
#   bench/http2_many_gets.sh [BUILD_DIR]      (default build; needs bench_http)
#   LP_BENCH_GETS=1000 LP_BENCH_RUNS=7 LP_BENCH_PIN="5 9"
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
DRIVER=$BUILD/bench/bench_http
GETS=${LP_BENCH_GETS:-1000}
RUNS=${LP_BENCH_RUNS:-7}
PY=/usr/bin/python3

[ -x "$DRIVER" ] || { echo "http2_many_gets: $DRIVER is not built (cmake --build $BUILD --target bench_http)" >&2; exit 1; }
curl --version | grep -qw HTTP2 || { echo "http2_many_gets: this curl has no HTTP/2" >&2; exit 1; }

BENCH_NAME=http2_many_gets
BENCH_TOOLS=openssl
source bench/nginx_peer.sh

bench_tls_cert
head -c 1024 /dev/urandom > "$D/www/small.bin"
# keepalive_requests bounds the requests of one HTTP/2 connection too (GOAWAY after them).
BENCH_LISTEN_OPTS="ssl http2" bench_nginx_start \
  "ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem; ssl_protocols TLSv1.3;
   keepalive_requests 1000000; keepalive_timeout 65s;"
SMALL=https://127.0.0.1:$PORT/small.bin
CURL=(curl -sS --http2 --cacert "$D/cert.pem" --tlsv1.3)
PIN=()
if [ -n "${LP_BENCH_PIN:-}" ]; then
  read -r NGINX_CPU CLIENT_CPU <<< "$LP_BENCH_PIN"
  for pid in $(pgrep -P "$NGINX_PID"); do taskset -pc "$NGINX_CPU" "$pid" >/dev/null; done
  PIN=(taskset -c "$CLIENT_CPU")
  echo "nginx's worker on CPU $NGINX_CPU, the clients on CPU $CLIENT_CPU" >&2
fi

CURL_CFG=$D/curl-gets.cfg
for _ in $(seq "$GETS"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$SMALL"; done > "$CURL_CFG"
printf 'url = "%s"\noutput = "/dev/null"\n' "$SMALL" > "$D/curl-one.cfg"
echo "checking that curl makes one HTTP/2 connection for the $GETS GETs..." >&2
"${CURL[@]}" -K "$CURL_CFG" -w '%{http_version} %{num_connects} %{http_code}\n' > "$D/curl-check.txt"
$PY - "$D/curl-check.txt" "$GETS" <<'EOF_PY'
import sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
gets = int(sys.argv[2])
versions = {l[0] for l in lines}
connects = sum(int(l[1]) for l in lines)
codes = {l[2] for l in lines}
if len(lines) != gets or versions != {"2"} or connects != 1 or codes != {"200"}:
    sys.exit("http2_many_gets: curl made %d requests over HTTP %s with %d connections, statuses %s"
             % (len(lines), "/".join(sorted(versions)), connects, "/".join(sorted(codes))))
EOF_PY

export LP_BENCH_H2_URL=$SMALL LP_BENCH_CACERT=$D/cert.pem
PYTHONPATH=bench $PY - "$RUNS" "$GETS" "$D" "$DRIVER" "$CURL_CFG" "$D/curl-one.cfg" "${#PIN[@]}" "${PIN[@]}" "${CURL[@]}" <<'EOF_PY'
import os, statistics, sys
import timed_run
runs, gets, d, driver, curl_cfg, curl_one = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4],
                                             sys.argv[5], sys.argv[6])
npin = int(sys.argv[7])
pin, curl = sys.argv[8:8 + npin], sys.argv[8 + npin:]
rss_file = os.path.join(d, "rss.txt")
names = ["bench_http (TSslHttpCli, HTTP/2)", "curl --http2 -K"]
lp = pin + [driver, "--benchmark_filter=BM_Http2Gets", "--benchmark_min_time=0.001"]
curl = pin + curl
# (argv, GETs): the runs of many GETs, then those of one.
runners = [(lp, gets), (curl + ["-K", curl_cfg], gets), (lp, 1), (curl + ["-K", curl_one], 1)]
walls = [[] for _ in runners]
rss = [[] for _ in runners]
for i in range(runs):
    for k, (argv, n) in enumerate(runners):
        os.environ["LP_BENCH_GETS"] = str(n)
        w, m = timed_run.run(argv, rss_file)
        walls[k].append(w)
        rss[k].append(m)
    print("run %d: " % (i + 1) + ", ".join("%s %.3fs" % (n, w[-1]) for n, w in zip(names, walls)) +
          " (one GET: %.3fs, %.3fs)" % (walls[2][-1], walls[3][-1]), file=sys.stderr)
med = statistics.median
print("%d sequential GETs of a 1 KiB file over one HTTP/2 connection (TLS 1.3) to nginx on loopback, "
      "median of %d interleaved runs (whole processes%s)" % (gets, runs, ", pinned: " + pin[-1] if pin else ""))
for k, n in enumerate(names):
    w, one = med(walls[k]), med(walls[k + 2])
    print("  %-34s %7.3f s  %7.0f req/s  peak RSS %6.1f MiB;  one GET %6.3f s, the other %d GETs %6.3f s: %7.0f req/s"
          % (n, w, gets / w, max(rss[k]) / 1024, one, gets - 1, w - one, (gets - 1) / (w - one)))
print("  request-rate ratio bench_http / curl: %.2f (whole processes), %.2f (the requests after the first)"
      % (med(walls[1]) / med(walls[0]), (med(walls[1]) - med(walls[3])) / (med(walls[0]) - med(walls[2]))))
EOF_PY
