#!/usr/bin/env bash
# Crash-and-restart trials by the hundred: each seed is one trial of
# CrashRestartSoak (hyperwarden killed with SIGKILL at that seed's moments
# and restarted until the task ends), JOBS of them at a time.
#
#   tests/e2e/crash_restart_soak.sh BUILD_DIR [FIRST_SEED] [COUNT] [JOBS]
#
# Defaults: seeds 1000..1199, as many at a time as there are processors.
# The output of every failed trial is kept in BUILD_DIR/crash_restart_soak/.
# Ends with "N passed, M failed" and a non-zero status when any failed.
set -uo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [FIRST_SEED] [COUNT] [JOBS]" >&2
  exit 2
fi
build_dir=$1
first=${2:-1000}
count=${3:-200}
jobs=${4:-$(nproc)}
tests="$build_dir/tests/e2e_tests"
if [ ! -x "$tests" ]; then
  echo "no $tests; build the e2e_tests target first" >&2
  exit 2
fi
out_dir="$build_dir/crash_restart_soak"
rm -rf "$out_dir"
mkdir -p "$out_dir"

run_one() {
  local seed=$1
  if HW_CRASH_SEED=$seed "$tests" --gtest_also_run_disabled_tests \
       --gtest_filter='CrashRestartSoak.DISABLED_Seed' >"$out_dir/seed_$seed.txt" 2>&1; then
    rm -f "$out_dir/seed_$seed.txt"
    echo "seed $seed: passed"
  else
    echo "seed $seed: FAILED (see $out_dir/seed_$seed.txt)"
  fi
}
export -f run_one
export tests out_dir

start=$(date +%s)
seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c 'run_one {}' | tee "$out_dir/summary.txt"
elapsed=$(( $(date +%s) - start ))
passed=$(grep -c ': passed' "$out_dir/summary.txt")
failed=$(grep -c ': FAILED' "$out_dir/summary.txt")
echo "crash-restart soak: seeds $first..$((first + count - 1)), $jobs at a time, ${elapsed}s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
