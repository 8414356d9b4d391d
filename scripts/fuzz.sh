#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) in build-fuzz/ and runs each
# for a bounded time, starting from the seeds in fuzz/corpus/<name>/. New inputs that libFuzzer
# finds go to build-fuzz/corpus/<name>/ (kept between runs); crashes to build-fuzz/artifacts/<name>/,
# logs to build-fuzz/run/<name>/.
#
#   scripts/fuzz.sh                    every target for 10 s
#   scripts/fuzz.sh -t 3600 chunk url  long run of some targets (an hour each)
#   scripts/fuzz.sh -l                 list the targets
#
# LP_FUZZ_JOBS=n runs n fuzzing processes per target (default 1). Exits non-zero when a target
# fails to build or finds a fault; the input that shows it is printed.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=10
list=0
while getopts "t:l" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    l) list=1 ;;
    *) echo "usage: $0 [-t seconds] [-l] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

all=()
for f in fuzz/fuzz_*.cpp; do n=${f#fuzz/fuzz_}; all+=("${n%.cpp}"); done
if [ $list -eq 1 ]; then printf '%s\n' "${all[@]}"; exit 0; fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

BUILD=build-fuzz
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S fuzz -B "$BUILD" "${GEN[@]}" >/dev/null || { echo "fuzz: configuring failed" >&2; exit 1; }
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build "$BUILD" -j "${LP_JOBS:-2}" "${build_targets[@]}" || { echo "fuzz: the build failed" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${LP_FUZZ_JOBS:-1}
status=0
summary=()
root=$(pwd)
for t in "${targets[@]}"; do
  # Run inside a folder of the target's own: with several jobs libFuzzer writes its
  # fuzz-<n>.log files to the current folder.
  run="$root/$BUILD/run/$t"
  mkdir -p "$run" "$root/$BUILD/corpus/$t" "$root/$BUILD/artifacts/$t"
  rm -f "$run"/fuzz-*.log
  log="$run/fuzz.log"
  echo "=== fuzz: $t for ${seconds} s ==="
  args=("$root/$BUILD/corpus/$t" "$root/fuzz/corpus/$t" -max_total_time="$seconds" -print_final_stats=1
        -artifact_prefix="$root/$BUILD/artifacts/$t/" -timeout=10 -rss_limit_mb=2048)
  if [ "$jobs" -gt 1 ]; then args+=(-jobs="$jobs" -workers="$jobs"); fi
  (cd "$run" && "$root/$BUILD/fuzz_$t" "${args[@]}" >"$log" 2>&1)
  rc=$?
  # With several jobs the main log repeats the workers' logs: count the workers' only.
  logs=("$log")
  [ "$jobs" -gt 1 ] && logs=("$run"/fuzz-*.log)
  execs=$(cat "${logs[@]}" 2>/dev/null | awk '/stat::number_of_executed_units/ {s+=$2} END {print s+0}')
  rate=$(cat "${logs[@]}" 2>/dev/null | awk '/stat::average_exec_per_sec/ {s+=$2} END {print s+0}')
  if [ $rc -ne 0 ] || grep -q 'ERROR: libFuzzer\|ERROR: AddressSanitizer' "$log" "$run"/fuzz-*.log 2>/dev/null; then
    status=1
    summary+=("$t: FAULT FOUND (exit $rc), see $log")
    cat "$log" "$run"/fuzz-*.log 2>/dev/null | grep -E 'ERROR|fuzz check failed|runtime error|Test unit written' | head -5
  else
    summary+=("$t: ok, $execs runs, $rate runs/s")
  fi
done
echo "=== fuzz summary ==="
printf '%s\n' "${summary[@]}"
exit $status
