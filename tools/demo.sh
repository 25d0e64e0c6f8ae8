#!/usr/bin/env bash
# Runs the main job. For now: shows that the built program starts.
set -euo pipefail
build_dir=$1
"$build_dir/wrapper/hyperwarden"
