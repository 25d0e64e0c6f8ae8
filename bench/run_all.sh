#!/usr/bin/env bash
# Reruns every benchmark recorded in BENCHMARKS.md and prints its figures.
#
#   bench/run_all.sh [SECONDS]
#
# SECONDS: the window of the supervised runs (figures 1 and 2: the release
# build and the fully static one side by side), 600 by default; a shorter
# one gives a quick check. The benchmarks are built in
# release builds of their own (build-bench-release, and
# build-bench-release-static for the fully static hyperwarden); set
# HW_BENCH_BUILD to put them elsewhere. Takes about 2 SECONDS + 20 minutes.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${HW_BENCH_BUILD:-$source_dir/build-bench-release}
static_build=$build-static
jobs=$(nproc)

echo "== machine"
echo "cores: $(nproc)"
grep -m1 'model name' /proc/cpuinfo
free -h | head -2
uptime
echo

# The builds' output goes to a log, shown when a build fails.
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! { cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHW_BENCH=ON -DHW_TESTS=OFF &&
       cmake --build "$build" -j"$jobs" --target process_scan_bench runner_bench supervision_bench state_watch_bench
     } >"$build_log" 2>&1; then
  cat "$build_log"
  exit 1
fi
static_hyperwarden=""
if { cmake -S "$source_dir" -B "$static_build" -DCMAKE_BUILD_TYPE=Release -DHW_FULLY_STATIC=ON \
       -DHW_TESTS=OFF && cmake --build "$static_build" -j"$jobs" --target hyperwarden
   } >"$build_log" 2>&1; then
  static_hyperwarden=$static_build/driver/hyperwarden
else
  echo "(no fully static build: $(tail -1 "$build_log"))"
fi

echo "== 5: process-table scan behind the VM's CPU time"
"$build/bench/process_scan_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo

echo "== 6: the VBoxManage runner's own cost per call"
"$build/bench/runner_bench" --benchmark_min_time=3 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
echo

# The release build and the fully static one side by side, each beside a
# floor of its own.
static_output=$(mktemp)
trap 'rm -f "$build_log" "$static_output"' EXIT
static_run=""
if [ -n "$static_hyperwarden" ]; then
  "$build/bench/supervision_bench" overhead "$seconds" --hyperwarden "$static_hyperwarden" \
    >"$static_output" 2>&1 &
  static_run=$!
fi
echo "== 1 and 2: supervised run of $seconds s beside the floor (release build)"
"$build/bench/supervision_bench" overhead "$seconds"
echo
if [ -n "$static_run" ]; then
  wait "$static_run" || true
  echo "== 1 and 2: the same, fully static build, at the same time"
  grep -v '^bench:' "$static_output"
  echo
fi

echo "== 3 and 4: start-up and end latency"
"$build/bench/supervision_bench" latency 10

echo
echo "== 7: the machine's state asked every second and every minute, side by side"
"$build/bench/state_watch_bench" "$seconds" 20
