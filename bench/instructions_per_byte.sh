#!/usr/bin/env bash
# Instructions per byte of an HTTPS download, linkprobe-cli --no-log against curl: each client
# fetches the same file (default 512 MiB) from one nginx over loopback under callgrind, and the
# instructions it executed (its whole process, libraries included; the kernel is not counted)
# are divided by the file's size. Instruction counts do not depend on the machine's load, so
# this runs on a busy machine as well as on a quiet one. Prints both figures and their ratio
# (ours / curl's: below 1.0 is fewer) for each TLS version.
#
#   bench/instructions_per_byte.sh [BUILD_DIR]     (default build; needs linkprobe-cli)
#   LP_BENCH_SIZE_MIB=512 LP_BENCH_TLS="1.3 1.2"
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
SIZE_MIB=${LP_BENCH_SIZE_MIB:-512}
TLS_VERSIONS=${LP_BENCH_TLS:-1.3 1.2}
PY=/usr/bin/python3

[ -x "$CLI" ] || { echo "instructions_per_byte: $CLI is not built (cmake --build $BUILD --target linkprobe-cli)" >&2; exit 1; }

BENCH_NAME=instructions_per_byte
BENCH_TOOLS="openssl valgrind"
source bench/nginx_peer.sh

echo "making the certificate and the test file ($SIZE_MIB MiB)..." >&2
bench_tls_cert
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$D/www/big.bin"
BYTES=$(stat -c %s "$D/www/big.bin")

BENCH_LISTEN_OPTS=ssl bench_nginx_start \
  "ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem; ssl_protocols TLSv1.2 TLSv1.3;"
URL=https://127.0.0.1:$PORT/big.bin

# count NAME ARGV...: the instructions of one run under callgrind (the "totals:" line).
count() {
  local name=$1
  shift
  local out="$D/callgrind.$name"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$D/valgrind.$name.log" ||
    { echo "instructions_per_byte: $name failed under valgrind" >&2; cat "$D/valgrind.$name.log" >&2; exit 1; }
  awk '/^totals:/ { print $2 }' "$out"
}

echo "HTTPS download of $SIZE_MIB MiB from nginx on loopback, instructions per byte (callgrind)"
for tls in $TLS_VERSIONS; do
  echo "counting TLS $tls (two runs under callgrind)..." >&2
  lp=$(count "lp$tls" "$CLI" get "$URL" --no-log --cacert "$D/cert.pem" --tls-version "$tls" -o /dev/null)
  curl=$(count "curl$tls" curl -sS --cacert "$D/cert.pem" "--tlsv$tls" --tls-max "$tls" -o /dev/null "$URL")
  $PY - "$tls" "$BYTES" "$lp" "$curl" <<'EOF_PY'
import sys
tls, size, lp, curl = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print("  TLS %s  linkprobe-cli --no-log %.3f  curl %.3f  ratio %.3f   (instructions: %d and %d)"
      % (tls, lp / size, curl / size, lp / curl, lp, curl))
EOF_PY
done
