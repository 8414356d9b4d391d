#!/usr/bin/env bash
# Installs the Debian packages that LinkProbe needs and are missing.
#
#   scripts/install-deps.sh          what building and running the two programs need (./run)
#   scripts/install-deps.sh --test   that, and the test programs' libraries, the peers the
#                                    tests start (nginx, apache2, squid, dante, microsocks...)
#                                    and the tools of the tests, fuzzing and benchmarks (./test)
#
# Idempotent, and silent when everything is there. apt waits for a concurrent apt's lock.
set -euo pipefail

usage() { echo "usage: scripts/install-deps.sh [--test]" >&2; exit 2; }
WITH_TESTS=0
for arg in "$@"; do
  case $arg in
    --test) WITH_TESTS=1 ;;
    -h|--help) echo "usage: scripts/install-deps.sh [--test]"; exit 0 ;;
    *) usage ;;
  esac
done

# Building and running: compiler and build tools, Qt 6 Widgets and Charts for the window, OpenSSL 3,
# zlib and brotli for the content codings, libnghttp2 for HTTP/2's framing and header
# compression, CLI11 for linkprobe-cli's options, nlohmann-json for its reports;
# (Charts needs the OpenGL module's CMake files); Tahoma-compatible and fallback fonts for the window.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6opengl6-dev libgl-dev
  libssl-dev zlib1g-dev libbrotli-dev libnghttp2-dev libcli11-dev nlohmann-json3-dev
  fonts-wine fonts-dejavu-core
)
if [ $WITH_TESTS -eq 1 ]; then
  PACKAGES+=(
    # the test and benchmark programs
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # the libFuzzer targets (scripts/fuzz.sh builds them with clang)
    clang libclang-rt-14-dev
    # the lint stage of ./test
    clang-tidy
    # peers the tests start on loopback ports
    nginx-light apache2 apache2-utils squid dante-server microsocks
    openssl python3 python3-impacket
    # HTTP/2 peers: nghttpd and nghttp, and the h2 state machine for scripted python3 peers
    nghttp2-server nghttp2-client python3-h2
    # the HAR 1.2 schema's validator, which checks the archives of --har (scripts/check-har.js)
    nodejs node-har-validator
    # tools of the tests and benchmarks: coded bodies, a second client to compare with, peak
    # memory (/usr/bin/time), system call and instruction counts; load generators to compare
    # --repeat's request rate with (wrk for HTTP/1.1, h2load of nghttp2-client for HTTP/2)
    brotli gzip curl time strace valgrind wrk
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
APT_OPTS=(-o DPkg::Lock::Timeout=600 -y --no-install-recommends)
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get "${APT_OPTS[@]}" install "${missing[@]}" >/dev/null
# Package scripts start some servers as system services; the tests start their own
# copies on free loopback ports, so stop the system ones to keep ports and logs quiet.
for svc in nginx apache2 squid danted; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" >/dev/null 2>&1 || true
  fi
done
exit 0
