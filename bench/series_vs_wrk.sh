#!/usr/bin/env bash
# linkprobe-cli's series (get URL --repeat N --parallel C --reuse) against the load generators,
# on one nginx over loopback, interleaved:
#   HTTP/1.1: linkprobe-cli --repeat N (default 200,000) --parallel 50 --reuse, then wrk -t1
#     -c50 for as long as that series took (its wall time rounded to whole seconds, wrk's -d);
#   HTTP/2 over TLS: linkprobe-cli --http2 --repeat N --parallel 50 --reuse (one connection for
#     each of the 50 clients, a stream at a time), then h2load -c 50 -t 1 -m 1 -n N: the same
#     work, 50 connections with one stream each at a time.
# Prints the medians: the request rate of each (linkprobe-cli: N / its wall time; wrk: its
# requests / its duration; h2load: N / its wall time), the CPU time (user + system) of each
# process per request, how busy nginx's workers were meanwhile (a worker busy for the whole run
# is what bounds the rate, whichever client asks) and the ratios against the targets (rate at
# least 0.8 times the other's, CPU per request at most 1.5 times the other's). Then linkprobe-
# cli's peak memory for N/10 and N tests (no --json: the reports are not kept), which should be
# about the same: a series keeps a few figures of each test for its percentiles, nothing more.
# Every series of linkprobe-cli must end with all its tests passed on 50 connections.
#
#   bench/series_vs_wrk.sh [BUILD_DIR]      (default build; needs linkprobe-cli, wrk, h2load)
#   LP_BENCH_TESTS=200000 LP_BENCH_RUNS=3 LP_BENCH_PARALLEL=50 LP_BENCH_BYTES=1024
#   LP_BENCH_NGINX_WORKERS=4 (nginx's workers: enough that nginx is not what bounds the rate)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
CLI=$BUILD/app/linkprobe-cli
TESTS=${LP_BENCH_TESTS:-200000}
RUNS=${LP_BENCH_RUNS:-3}
PARALLEL=${LP_BENCH_PARALLEL:-50}
BYTES=${LP_BENCH_BYTES:-1024}
PY=/usr/bin/python3

[ -x "$CLI" ] || { echo "series_vs_wrk: $CLI is not built (cmake --build $BUILD --target linkprobe-cli)" >&2; exit 1; }

BENCH_NAME=series_vs_wrk
BENCH_TOOLS="openssl wrk h2load /usr/bin/time"
BENCH_NGINX_WORKERS=${LP_BENCH_NGINX_WORKERS:-4}
source bench/nginx_peer.sh

bench_tls_cert
head -c "$BYTES" /dev/urandom > "$D/www/small"
# The HTTP/2 server listens on a second port of the same nginx.
H2PORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
# A kept connection stays open for the whole series: nginx closes one after 1,000 requests
# (HTTP/1.1 and HTTP/2 alike) unless told otherwise.
bench_nginx_start "keepalive_requests 100000000; keepalive_timeout 65s;
  server { listen 127.0.0.1:$H2PORT ssl http2; root $D/www;
           ssl_certificate $D/cert.pem; ssl_certificate_key $D/key.pem; }"
WORKERS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
H1URL=http://127.0.0.1:$PORT/small
H2URL=https://127.0.0.1:$H2PORT/small

# Over --http2 the series must run on HTTP/2, not on the HTTP/1.1 that ALPN also offers.
"$CLI" get "$H2URL" --http2 --cacert "$D/cert.pem" --log "$D/h2check.log" -o /dev/null -s
grep -q 'HTTP/2 stream 1 opened' "$D/h2check.log" ||
  { echo "series_vs_wrk: linkprobe-cli did not use HTTP/2 on $H2URL" >&2; exit 1; }

echo "nginx: $BENCH_NGINX_WORKERS workers; load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

PYTHONPATH=bench $PY - "$RUNS" "$TESTS" "$PARALLEL" "$D" "$CLI" "$H1URL" "$H2URL" "$D/cert.pem" $WORKERS <<'EOF_PY'
import os, re, statistics, sys
import timed_run

runs, tests, parallel, d, cli, h1url, h2url, cacert = sys.argv[1:9]
runs, tests, parallel = int(runs), int(tests), int(parallel)
workers = [int(w) for w in sys.argv[9:]]
rss_file = os.path.join(d, "rss.txt")
med = statistics.median


def nginx_cpu():
    return sum(timed_run.process_cpu(w) for w in workers)


def timed(argv):
    """wall, peak RSS KiB, CPU seconds, nginx workers' CPU seconds, standard output"""
    before = nginx_cpu()
    wall, rss, cpu, _, out = timed_run.run_cpu_output(argv, rss_file)
    return wall, rss, cpu, nginx_cpu() - before, out


def series(extra, n):
    argv = [cli, "get", extra[0]] + extra[1:] + ["--repeat", str(n), "--parallel", str(parallel), "--reuse", "-s"]
    wall, rss, cpu, busy, out = timed(argv)
    want = "%d tests: %d passed, 0 failed" % (n, n)
    if want not in out or ("connections opened: %d" % parallel) not in out:
        sys.exit("series_vs_wrk: the series did not pass on %d connections: %s\n%s" % (parallel, " ".join(argv), out))
    return wall, rss, cpu, busy


def wrk(seconds):
    argv = ["wrk", "-t1", "-c%d" % parallel, "-d%ds" % seconds, "--latency", h1url]
    wall, rss, cpu, busy, out = timed(argv)
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)\b", out)
    if not m:
        sys.exit("series_vs_wrk: no request count in wrk's output:\n" + out)
    scale = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[m.group(3)]
    if re.search(r"Non-2xx|Socket errors", out):
        sys.exit("series_vs_wrk: wrk saw errors:\n" + out)
    return int(m.group(1)), float(m.group(2)) * scale, cpu, busy, wall


def h2load(n):
    argv = ["h2load", "-c%d" % parallel, "-t1", "-m1", "-n%d" % n, h2url]
    wall, rss, cpu, busy, out = timed(argv)
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    if not m or int(m.group(1)) != n or "h2" not in out:
        sys.exit("series_vs_wrk: h2load did not complete %d requests over h2:\n%s" % (n, out))
    return n, wall, cpu, busy, wall


def report(title, names, rows, small_rss, big_rss):
    # rows[k]: list of (requests, seconds, cpu, busy)
    print(title)
    rates, cpus = [], []
    for name, r in zip(names, rows):
        rate = med([q / s for q, s, _, _ in r])
        cpu_us = med([c / q * 1e6 for q, _, c, _ in r])
        busy = med([b / s for _, s, _, b in r])
        rates.append(rate)
        cpus.append(cpu_us)
        print("  %-34s %9.0f req/s  CPU %6.2f us/request  nginx workers busy %4.0f%% of a core"
              % (name, rate, cpu_us, 100 * busy))
    print("  request-rate ratio linkprobe-cli / %s: %.2f (target >= 0.80)" % (names[1].split()[0], rates[0] / rates[1]))
    print("  CPU-per-request ratio linkprobe-cli / %s: %.2f (target <= 1.50)" % (names[1].split()[0], cpus[0] / cpus[1]))
    print("  linkprobe-cli peak RSS: %.1f MiB at N = %d, %.1f MiB at N = %d (ratio %.2f)"
          % (max(small_rss) / 1024, max(tests // 10, 1), max(big_rss) / 1024, tests, max(big_rss) / max(small_rss)))


def part(label, lp_args, other, names, title):
    lp_rows, other_rows, small_rss, big_rss = [], [], [], []
    for i in range(runs):
        wall, rss, cpu, busy = series(lp_args, tests)
        lp_rows.append((tests, wall, cpu, busy))
        big_rss.append(rss)
        q, s, c, b, w = other(wall)
        other_rows.append((q, s, c, b))
        _, rss_small, _, _ = series(lp_args, max(tests // 10, 1))
        small_rss.append(rss_small)
        print("%s run %d: linkprobe-cli %.0f req/s (%.2f s), %s %.0f req/s (%.2f s)"
              % (label, i + 1, tests / wall, wall, names[1].split()[0], q / s, s), file=sys.stderr)
    report(title, names, [lp_rows, other_rows], small_rss, big_rss)


part("HTTP/1.1", [h1url], lambda wall: wrk(max(1, round(wall))),
     ["linkprobe-cli --repeat --reuse", "wrk -t1 -c%d" % parallel],
     "HTTP/1.1, %d B body, %d connections, %d tests a series, median of %d interleaved runs"
     % (os.path.getsize(os.path.join(d, "www", "small")), parallel, tests, runs))
part("HTTP/2", [h2url, "--http2", "--cacert", cacert], lambda wall: h2load(tests),
     ["linkprobe-cli --http2 --repeat --reuse", "h2load -c%d -t1 -m1" % parallel],
     "HTTP/2 over TLS, %d connections with a stream at a time, %d requests, median of %d interleaved runs"
     % (parallel, tests, runs))
print("load average after the runs: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
EOF_PY
