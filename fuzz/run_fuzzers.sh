#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer + UBSan) and runs
# each for the given number of seconds, starting from its seed corpus in
# fuzz/corpus/<target>/. Fails when any target finds a crash, a leak, a
# sanitizer report or a hang; the input that did it is left in
# <build>/artifacts/ with the command that replays it.
#
#   fuzz/run_fuzzers.sh [seconds-per-target] [target-name-part]
#
# Inputs the fuzzers find are kept between runs in <build>/corpus/<target>/
# (the seeds in the tree stay small). The build directory is build/fuzz
# unless HW_FUZZ_BUILD_DIR names another. Each run appends one line per
# target to <build>/tally.tsv: date, target, seconds, executions, result.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
seconds=${1:-5}
only=${2:-}
# Absolute, because targets that read fixed file names change directory
# while libFuzzer still writes into the corpus and artifact directories.
build_dir=$(realpath -m "${HW_FUZZ_BUILD_DIR:-$root_dir/build/fuzz}")
jobs=${JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null; then
  echo "run_fuzzers.sh: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

CXX=clang++ cmake -S "$root_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHW_FUZZ=ON -DHW_WERROR=ON -DHW_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$jobs" --target hw_fuzzers

mkdir -p "$build_dir/artifacts" "$build_dir/tmp"
# Targets whose readers take fixed file names work in directories under here.
export TMPDIR="$build_dir/tmp"
trap 'rm -rf "$build_dir/tmp"' EXIT

failed=()
printf '%-26s %8s %12s  %s\n' target seconds executions result
for seeds in "$root_dir"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && continue
  target="$build_dir/fuzz/fuzz_$name"
  if [ ! -x "$target" ]; then
    echo "run_fuzzers.sh: no target for corpus $name" >&2
    failed+=("$name")
    continue
  fi
  corpus="$build_dir/corpus/$name"
  log="$build_dir/fuzz_$name.log"
  mkdir -p "$corpus"
  status=0
  # -close_fd_mask=3 silences the parsers' own log lines; crash reports
  # still come through the sanitizers' stream.
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$name-" \
    "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (status $status)"
    failed+=("$name")
  fi
  printf '%-26s %8s %12s  %s\n' "$name" "$seconds" "${executions:-?}" "$result"
  printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$name" "$seconds" "${executions:-0}" \
    "$result" >>"$build_dir/tally.tsv"
done

if [ ${#failed[@]} -ne 0 ]; then
  for name in "${failed[@]}"; do
    log="$build_dir/fuzz_$name.log"
    [ -f "$log" ] || continue
    echo "==== fuzz_$name ($log) ====" >&2
    grep -v '^#[0-9]' "$log" | tail -60 >&2
    echo "replay: $build_dir/fuzz/fuzz_$name $build_dir/artifacts/$name-<file>" >&2
  done
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: every target ran ${seconds}s without a finding"
