#!/usr/bin/env bash
# The window under a large HTTPS download: bench_window presses Get in the offscreen window
# (its protocol log on) against nginx on loopback while a 50 ms Qt timer notes its ticks, and
# prints the longest gap between ticks during the download. Runs RUNS times; the load average
# is printed with each run, since a busy machine stretches the gaps by itself.
#
#   bench/window_bench.sh [BUILD_DIR]      (default build; needs bench_window: LP_BUILD_BENCH=ON)
#   LP_BENCH_SIZE_MIB=512 LP_BENCH_RUNS=3 LP_BENCH_VERBOSE=1 (every gap)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
DRIVER=$(realpath "$BUILD/app/bench_window" 2>/dev/null || true)
SIZE_MIB=${LP_BENCH_SIZE_MIB:-512}
RUNS=${LP_BENCH_RUNS:-3}
PY=/usr/bin/python3

[ -x "$DRIVER" ] || { echo "window_bench: $BUILD/app/bench_window is not built (cmake --build $BUILD --target bench_window)" >&2; exit 1; }

BENCH_NAME=window_bench
BENCH_TOOLS=openssl
source bench/nginx_peer.sh

echo "making the certificate and the test file ($SIZE_MIB MiB)..." >&2
bench_tls_cert
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$D/www/big.bin"

BENCH_LISTEN_OPTS=ssl bench_nginx_start \
  "ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem; ssl_protocols TLSv1.2 TLSv1.3;"

mkdir -p "$D/run" "$D/nocerts"
echo "Get of $SIZE_MIB MiB over TLS in the offscreen window, protocol log on"
for i in $(seq "$RUNS"); do
  echo "run $i (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  # The window keeps OpenSSL's default trust: it is pointed at the test certificate.
  (cd "$D/run" && SSL_CERT_FILE=$D/cert.pem SSL_CERT_DIR=$D/nocerts QT_QPA_PLATFORM=offscreen \
     "$DRIVER" "https://127.0.0.1:$PORT/big.bin" 2> >(grep -v XDG_RUNTIME_DIR >&2)) | sed 's/^/  /'
  rm -f "$D/run/IcsLog.log"
done
