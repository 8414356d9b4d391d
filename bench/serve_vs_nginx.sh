#!/usr/bin/env bash
# linkprobe-cli serve against nginx, both on loopback, in the same run: linkprobe-cli get of the
# same 512 MiB (serve's /bytes/N pattern, written to a file for nginx) from each, over HTTP and
# over HTTPS (the same certificate and key for both servers), interleaved; every output is first
# checked against the file. Prints the medians and the throughput ratio serve / nginx (time of
# nginx / time of serve: 1.0 is as fast, the goal is 0.8 or more). Then, when bench_http is
# built, 1,000 sequential keep-alive GETs of 1 KiB over one connection (HTTP and HTTPS) against
# each, interleaved, and the request-rate ratio serve / nginx.
#
#   bench/serve_vs_nginx.sh [BUILD_DIR]     (default build; needs linkprobe-cli, bench_http)
#   LP_BENCH_SIZE_MIB=512 LP_BENCH_RUNS=7 LP_BENCH_TLS=1.3 LP_BENCH_GETS=1000
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
SIZE_MIB=${LP_BENCH_SIZE_MIB:-512}
RUNS=${LP_BENCH_RUNS:-7}
TLS=${LP_BENCH_TLS:-1.3}
GETS=${LP_BENCH_GETS:-1000}
DRIVER=$BUILD/bench/bench_http
PY=/usr/bin/python3
SIZE=$((SIZE_MIB * 1024 * 1024))

[ -x "$CLI" ] || { echo "serve_vs_nginx: $CLI is not built (cmake --build $BUILD --target linkprobe-cli)" >&2; exit 1; }

BENCH_NAME=serve_vs_nginx
BENCH_TOOLS=openssl
source bench/nginx_peer.sh

SERVE_PIDS=()
serve_cleanup() {
  for pid in "${SERVE_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_cleanup
}
trap serve_cleanup EXIT

# serve_start NAME ARGS...: starts serve on a free port; sets SERVE_URL from its first line.
serve_start() {
  local name=$1
  shift
  "$CLI" serve --listen 127.0.0.1:0 "$@" > "$D/$name.out" 2> "$D/$name.err" &
  SERVE_PIDS+=($!)
  for _ in $(seq 100); do
    SERVE_URL=$(sed -n 's/^Listening on //p' "$D/$name.out")
    [ -n "$SERVE_URL" ] && return 0
    sleep 0.05
  done
  echo "serve_vs_nginx: serve did not start: $(cat "$D/$name.err")" >&2
  exit 1
}

echo "making the certificate and the test file ($SIZE_MIB MiB)..." >&2
bench_tls_cert
$PY - "$D/www/big.bin" "$SIZE" <<'EOF_PY'
import sys
line = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.\n"
block = line * 1024
size = int(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    while size > 0:
        f.write(block[:min(size, len(block))])
        size -= len(block)
EOF_PY
head -c 1024 "$D/www/big.bin" > "$D/www/small.bin"

TLSPORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
bench_nginx_start "keepalive_requests 100000; keepalive_timeout 65s;
  server { listen 127.0.0.1:$TLSPORT ssl; root $D/www; ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem;
           ssl_protocols TLSv1.2 TLSv1.3; }"
serve_start serve-http
SERVE_HTTP=$SERVE_URL
serve_start serve-https --tls --cert "$D/cert.pem" --key "$D/key.pem"
SERVE_HTTPS=$SERVE_URL

NGINX_HTTP=http://127.0.0.1:$PORT/
NGINX_HTTPS=https://127.0.0.1:$TLSPORT/
GET=("$CLI" get --no-log --cacert "$D/cert.pem" --tls-version "$TLS")

echo "checking the outputs byte for byte..." >&2
want=$(sha256sum < "$D/www/big.bin" | cut -d' ' -f1)
for url in "${SERVE_HTTP}bytes/$SIZE" "${SERVE_HTTPS}bytes/$SIZE" "${NGINX_HTTP}big.bin" "${NGINX_HTTPS}big.bin"; do
  out=$("${GET[@]}" "$url" | sha256sum | cut -d' ' -f1)
  [ "$out" = "$want" ] || { echo "serve_vs_nginx: the body of $url differs from the file" >&2; exit 1; }
done

[ -x "$DRIVER" ] || { echo "serve_vs_nginx: $DRIVER is not built: no keep-alive part" >&2; DRIVER=; }

PYTHONPATH=bench $PY - "$RUNS" "$SIZE_MIB" "$TLS" "$D" "$DRIVER" "$GETS" "$SIZE" \
  "$SERVE_HTTP" "$SERVE_HTTPS" "$NGINX_HTTP" "$NGINX_HTTPS" "${GET[@]}" <<'EOF_PY'
import os, statistics, sys
import timed_run
runs, size_mib, tls, d, driver, gets, size = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4],
                                              sys.argv[5], int(sys.argv[6]), int(sys.argv[7]))
serve_http, serve_https, nginx_http, nginx_https = sys.argv[8:12]
get = sys.argv[12:]
rss_file = os.path.join(d, "rss.txt")
med = statistics.median

names = ["serve HTTP", "nginx HTTP", "serve HTTPS", "nginx HTTPS"]
urls = [serve_http + "bytes/%d" % size, nginx_http + "big.bin", serve_https + "bytes/%d" % size, nginx_https + "big.bin"]
walls = [[] for _ in names]
for i in range(runs):
    for k, url in enumerate(urls):
        w, _ = timed_run.run(get + [url, "-o", "/dev/null"], rss_file)
        walls[k].append(w)
    print("run %d: " % (i + 1) + ", ".join("%s %.2fs" % (n, w[-1]) for n, w in zip(names, walls)), file=sys.stderr)
print("linkprobe-cli get of %d MiB on loopback (TLS %s for HTTPS), median of %d interleaved runs" % (size_mib, tls, runs))
for n, w in zip(names, walls):
    print("  %-12s %7.2f s  %7.1f MiB/s" % (n, med(w), size_mib / med(w)))
print("  throughput ratio serve / nginx: HTTP %.2f, HTTPS %.2f (goal: 0.8 or more)"
      % (med(walls[1]) / med(walls[0]), med(walls[3]) / med(walls[2])))

if driver:
    cases = [("HTTP", "BM_KeepAliveGets/", "LP_BENCH_SMALL_URL", serve_http, nginx_http),
             ("HTTPS", "BM_KeepAliveGetsTls/", "LP_BENCH_TLS_SMALL_URL", serve_https, nginx_https)]
    for label, bm, var, s, n in cases:
        argv = [driver, "--benchmark_filter=" + bm, "--benchmark_min_time=0.001"]
        env = dict(os.environ, LP_BENCH_GETS=str(gets), LP_BENCH_CACERT=os.path.join(d, "cert.pem"), LP_BENCH_TLS=tls)
        gw = {"serve": [], "nginx": []}
        for i in range(runs):
            for who, url in (("serve", s + "bytes/1024"), ("nginx", n + "small.bin")):
                os.environ.update(env)
                os.environ[var] = url
                w, _ = timed_run.run(argv, rss_file)
                gw[who].append(w)
            print("keep-alive %s run %d: serve %.3fs, nginx %.3fs" % (label, i + 1, gw["serve"][-1], gw["nginx"][-1]),
                  file=sys.stderr)
        print("%d sequential keep-alive GETs of 1 KiB over one %s connection (bench_http), median of %d interleaved runs"
              % (gets, label, runs))
        for who in ("serve", "nginx"):
            print("  %-12s %7.3f s  %7.0f req/s" % (who, med(gw[who]), gets / med(gw[who])))
        print("  request-rate ratio serve / nginx: %.2f" % (med(gw["nginx"]) / med(gw["serve"])))
EOF_PY
