#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the project's own sources, two at a time, with
# the compile commands of a configured build folder (default: build). Exits non-zero on a finding.
#   scripts/clang-tidy.sh [build-folder] [file-regex]
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROOT=$(pwd)
FILES=${2:-"^$ROOT/(platform|dispatch|tls|socket|http|app|server)/[^/]*\.cpp$"}

if ! command -v run-clang-tidy >/dev/null 2>&1 || ! command -v clang-tidy >/dev/null 2>&1; then
  echo "clang-tidy: not installed, skipped" >&2
  exit 0
fi
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "clang-tidy: $BUILD/compile_commands.json is missing (configure the build first)" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run-clang-tidy -quiet -p "$BUILD" -j "${LP_JOBS:-2}" "$FILES" >"$out" 2>&1
rc=$?
# Only the findings and the failing commands, not the per-file chatter.
sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E "(warning|error):" | grep -v "warnings generated" | sort -u
if [ $rc -ne 0 ]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings"
