#!/usr/bin/env bash
# Load beyond the test command's 16 tasks: N tasks at once on this host,
# each under its own client simulator, all against one VirtualBox state.
#
#   tests/e2e/load.sh [N] [BUILD_DIR]
#
# Prints the test's own line (tasks, wall time, failures) and its verdict.
set -uo pipefail
count=${1:-32}
build_dir=${2:-build/normal}
tests="$build_dir/tests/e2e_tests"
if [ ! -x "$tests" ]; then
  echo "no $tests; build the e2e_tests target first" >&2
  exit 2
fi
# Every task holds a few descriptors and processes; many tasks need room.
ulimit -n 65536 2>/dev/null || true
HW_LOAD_TASKS=$count "$tests" --gtest_filter='LoadE2E.*' 2>&1 \
  | grep -v '^VBoxManage -q' | grep -E '^load:|OK \]|FAILED|Failure|task [0-9]+:' 
exit "${PIPESTATUS[0]}"
