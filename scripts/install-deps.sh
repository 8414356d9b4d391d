#!/usr/bin/env bash
# Installs every Debian package that building, running or testing LinkProbe needs.
# Idempotent and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-tidy
  qt6-base-dev qt6-base-dev-tools libqt6test6 libgl-dev
  fonts-wine fonts-dejavu-core xvfb xauth
  libssl-dev openssl zlib1g-dev libbrotli-dev brotli gzip libcli11-dev nlohmann-json3-dev
  nginx-light apache2 apache2-utils squid dante-server microsocks
  python3 python3-impacket procps psmisc curl time strace valgrind
)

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
