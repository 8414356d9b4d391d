#!/usr/bin/env bash
# linkprobe-cli serve over HTTP/2 against nginx over HTTP/2, both over TLS on loopback with the
# same certificate, in the same run: h2load (nghttp2-client) makes 1,000 requests of 1 KiB on 1
# and on 10 connections against each, interleaved; prints the median request rates and the ratio
# serve / nginx (the goal is 0.8 or more). Every run must end with all requests succeeded.
#
#   bench/serve_h2_vs_nginx.sh [BUILD_DIR]     (default build; needs linkprobe-cli, h2load)
#   LP_BENCH_RUNS=7 LP_BENCH_REQUESTS=1000
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
RUNS=${LP_BENCH_RUNS:-7}
REQUESTS=${LP_BENCH_REQUESTS:-1000}
PY=/usr/bin/python3
[ -x "$CLI" ] || { echo "serve_h2_vs_nginx: $CLI is not built" >&2; exit 1; }
command -v h2load > /dev/null || { echo "serve_h2_vs_nginx: h2load (nghttp2-client) is not installed" >&2; exit 1; }

BENCH_NAME=serve_h2_vs_nginx
BENCH_TOOLS=openssl
source bench/nginx_peer.sh

SERVE_PID=
cleanup() {
  [ -n "$SERVE_PID" ] && { kill -TERM "$SERVE_PID" 2>/dev/null || true; wait "$SERVE_PID" 2>/dev/null || true; }
  bench_cleanup
}
trap cleanup EXIT

bench_tls_cert
head -c 1024 /dev/zero | tr '\0' 'x' > "$D/www/small.bin"
TLSPORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
bench_nginx_start "keepalive_requests 100000; keepalive_timeout 65s;
  server { listen 127.0.0.1:$TLSPORT ssl http2; root $D/www; ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem;
           ssl_protocols TLSv1.3; }"
"$CLI" serve --listen 127.0.0.1:0 --tls --cert "$D/cert.pem" --key "$D/key.pem" > "$D/serve.out" 2> "$D/serve.err" &
SERVE_PID=$!
SERVE_URL=
for _ in $(seq 100); do
  SERVE_URL=$(sed -n 's/^Listening on //p' "$D/serve.out")
  [ -n "$SERVE_URL" ] && break
  sleep 0.05
done
[ -n "$SERVE_URL" ] || { echo "serve_h2_vs_nginx: serve did not start: $(cat "$D/serve.err")" >&2; exit 1; }
SERVE=${SERVE_URL%/}/bytes/1024
NGINX=https://127.0.0.1:$TLSPORT/small.bin

# rate URL CONNECTIONS: h2load's requests per second, after checking every request succeeded.
rate() {
  local out
  out=$(h2load -n "$REQUESTS" -c "$2" -m 1 "$1" 2>&1)
  grep -q "requests: $REQUESTS total, $REQUESTS started, $REQUESTS done, $REQUESTS succeeded" <<< "$out" ||
    { echo "serve_h2_vs_nginx: not every request succeeded against $1:" >&2; echo "$out" >&2; exit 1; }
  sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<< "$out"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "load: $(uptime | sed 's/.*load average: //')" >&2
for c in 1 10; do
  : > "$D/s$c"
  : > "$D/n$c"
  for _ in $(seq "$RUNS"); do
    rate "$SERVE" "$c" >> "$D/s$c"
    rate "$NGINX" "$c" >> "$D/n$c"
  done
  s=$(median < "$D/s$c")
  n=$(median < "$D/n$c")
  printf '%s requests on %2d connection(s): serve %10.0f req/s, nginx %10.0f req/s, serve/nginx %.2f\n' \
    "$REQUESTS" "$c" "$s" "$n" "$(awk -v a="$s" -v b="$n" 'BEGIN {print a / b}')"
done
