#!/usr/bin/env bash
# Uploads: linkprobe-cli post --data-file against curl -T, to a sink on loopback that reads the
# body 1 MiB at a time (build/bench/post_sink), over HTTP/1.1 in clear text and over TLS 1.3 and
# 1.2, and over HTTP/2 in clear text (prior knowledge, h2c) and over TLS 1.3 (h2 by ALPN), in one
# run with the repetitions interleaved. Every client's upload is first checked: the sink answers
# with the SHA-256 of what it received, which must be the file's. Prints the medians, the
# ratios (curl's time / ours: above 1.0 is better) and the peak memory of every process, and
# the peak memory of one upload of a file 16 times smaller, so that growth with the file size
# shows.
#
#   bench/post_vs_curl.sh [BUILD_DIR]      (default build; needs linkprobe-cli and post_sink)
#   LP_BENCH_SIZE_MIB=256 LP_BENCH_RUNS=7 LP_BENCH_MODES="http 1.3 1.2 h2c h2"
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
SINK=$BUILD/bench/post_sink
SIZE_MIB=${LP_BENCH_SIZE_MIB:-256}
RUNS=${LP_BENCH_RUNS:-7}
MODES=${LP_BENCH_MODES:-http 1.3 1.2 h2c h2}
PY=/usr/bin/python3

for f in "$CLI" "$SINK"; do
  [ -x "$f" ] || { echo "post_vs_curl: $f is not built (cmake --build $BUILD --target linkprobe-cli post_sink)" >&2; exit 1; }
done
for tool in curl openssl; do
  command -v "$tool" >/dev/null || { echo "post_vs_curl: $tool is not installed" >&2; exit 1; }
done

D=$(mktemp -d /tmp/lp-bench-XXXXXX)
SINK_PIDS=()
cleanup() {
  for pid in "${SINK_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$D"
}
trap cleanup EXIT

# sink_start NAME ARGS...: starts a sink, sets NAME_PORT.
sink_start() {
  local name=$1
  shift
  "$SINK" "$@" > "$D/$name.port" &
  SINK_PIDS+=($!)
  for _ in $(seq 100); do
    [ -s "$D/$name.port" ] && break
    sleep 0.05
  done
  [ -s "$D/$name.port" ] || { echo "post_vs_curl: the sink did not start" >&2; exit 1; }
  printf -v "${name}_PORT" '%s' "$(head -1 "$D/$name.port")"
}

echo "making the certificate and the test files ($SIZE_MIB MiB)..." >&2
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$D/key.pem" -out "$D/cert.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$D/big.bin"
head -c $((SIZE_MIB * 1024 * 1024 / 16)) /dev/urandom > "$D/small.bin"

sink_start CHECK --sha256
sink_start CHECKTLS --sha256 --tls "$D/cert.pem" "$D/key.pem"
sink_start CHECKH2C --sha256 --h2
sink_start CHECKH2 --sha256 --h2 --tls "$D/cert.pem" "$D/key.pem"
sink_start PLAIN
sink_start TLS --tls "$D/cert.pem" "$D/key.pem"
sink_start H2C --h2
sink_start H2 --h2 --tls "$D/cert.pem" "$D/key.pem"

# The command lines, one pair per mode: "lp ... | curl ..." with @PORT@ and @FILE@ to fill in.
argvs_file=$D/argvs.txt
: > "$argvs_file"
# Each line: mode, label, the checking sink's port, the timed sink's port, the two commands.
for mode in $MODES; do
  case $mode in
  http)
    echo "http	HTTP	$CHECK_PORT	$PLAIN_PORT	$CLI post http://127.0.0.1:@PORT@/sink --data-file @FILE@ -o /dev/null	curl -sS -o /dev/null -T @FILE@ http://127.0.0.1:@PORT@/sink" ;;
  h2c)
    echo "h2c	h2c	$CHECKH2C_PORT	$H2C_PORT	$CLI post http://127.0.0.1:@PORT@/sink --data-file @FILE@ -o /dev/null --http2-prior-knowledge	curl -sS -o /dev/null -T @FILE@ --http2-prior-knowledge http://127.0.0.1:@PORT@/sink" ;;
  h2)
    echo "h2	h2/TLS1.3	$CHECKH2_PORT	$H2_PORT	$CLI post https://127.0.0.1:@PORT@/sink --data-file @FILE@ -o /dev/null --http2 --cacert $D/cert.pem --tls-version 1.3	curl -sS -o /dev/null -T @FILE@ --http2 --cacert $D/cert.pem --tlsv1.3 https://127.0.0.1:@PORT@/sink" ;;
  *)
    echo "$mode	TLS $mode	$CHECKTLS_PORT	$TLS_PORT	$CLI post https://127.0.0.1:@PORT@/sink --data-file @FILE@ -o /dev/null --cacert $D/cert.pem --tls-version $mode	curl -sS -o /dev/null -T @FILE@ --cacert $D/cert.pem --tlsv$mode --tls-max $mode https://127.0.0.1:@PORT@/sink" ;;
  esac >> "$argvs_file"
done

PYTHONPATH=bench $PY - "$RUNS" "$SIZE_MIB" "$D" "$argvs_file" <<'EOF_PY'
import hashlib, os, statistics, subprocess, sys
import timed_run
runs, size_mib, d, argvs_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
big, small = os.path.join(d, "big.bin"), os.path.join(d, "small.bin")
rss_file = os.path.join(d, "rss.txt")

def fill(cmd, port, path):
    return [a.replace("@PORT@", port).replace("@FILE@", path) for a in cmd.split(" ")]

modes = []
for line in open(argvs_file):
    mode, label, check_port, port, lp, curl = line.rstrip("\n").split("\t")
    modes.append((mode, label, check_port, port, lp, curl))

h = hashlib.sha256()
with open(big, "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        h.update(chunk)
want = h.hexdigest()
print("checking what the sink receives...", file=sys.stderr)
for mode, label, port, _, lp, curl in modes:
    for cmd in (lp, curl):
        argv = fill(cmd, port, big)
        del argv[argv.index("-o"):argv.index("-o") + 2]  # the answer is the check
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = out.stdout.decode(errors="replace").strip()
        if out.returncode != 0 or got != want:
            sys.exit("post_vs_curl: %s (%s) sent something else: exit %d, sink says %r\n%s"
                     % (argv[0], mode, out.returncode, got, out.stderr.decode(errors="replace")))

runners = []
for mode, label, _, port, lp, curl in modes:
    runners.append((label, "linkprobe-cli", fill(lp, port, big), fill(lp, port, small)))
    runners.append((label, "curl -T", fill(curl, port, big), fill(curl, port, small)))
walls = [[] for _ in runners]
rss = [[] for _ in runners]
for i in range(runs):
    for k, r in enumerate(runners):
        w, m = timed_run.run(r[2], rss_file)
        walls[k].append(w)
        rss[k].append(m)
    print("run %d: " % (i + 1) + ", ".join("%s %s %.3fs" % (r[0], r[1], w[-1]) for r, w in zip(runners, walls)),
          file=sys.stderr)
small_rss = [timed_run.run(r[3], rss_file)[1] for r in runners]

med = statistics.median
print("POST of %d MiB to a sink reading 1 MiB at a time, loopback, median of %d interleaved runs" % (size_mib, runs))
for k, (r, w, m) in enumerate(zip(runners, walls, rss)):
    print("  %-9s %-14s %7.3f s  %7.1f MiB/s  peak RSS %6.1f MiB (%6.1f MiB for %d MiB)"
          % (r[0], r[1], med(w), size_mib / med(w), max(m) / 1024, small_rss[k] / 1024, size_mib // 16))
for k in range(0, len(runners), 2):
    print("  %-9s throughput ratio linkprobe-cli / curl: %.2f" % (runners[k][0], med(walls[k + 1]) / med(walls[k])))
EOF_PY
