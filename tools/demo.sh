#!/usr/bin/env bash
# Runs one task end to end on the bundled substitutes: a fresh slot
# directory with a sample vbox_job.xml and a small disk image, hyperwarden
# started in it by the client simulator (quarn_client_sim), and the
# VBoxManage substitute first on PATH with a VirtualBox home of its own.
# The guest boots, reports progress, sends a trickle, is suspended and
# resumed by the client, and writes its completion file; hyperwarden then
# powers the machine off, removes it and finishes the task.
#
# Usage: tools/demo.sh BUILD_DIR   (./run demo builds and calls it)
set -euo pipefail

build_dir=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
hyperwarden=$build_dir/driver/hyperwarden
client_sim=$build_dir/tools/client_sim/quarn_client_sim
vboxmanage=$build_dir/tools/vboxmanage/VBoxManage
for program in "$hyperwarden" "$client_sim" "$vboxmanage"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (./run demo does)" >&2
    exit 1
  fi
done

run_dir=$build_dir/demo/run-$(date +%Y%m%d-%H%M%S)-$$
slot=$run_dir/slot
mkdir -p "$slot/shared" "$run_dir/bin" "$run_dir/virtualbox" "$run_dir/project" "$run_dir/trickles"
ln -s "$vboxmanage" "$run_dir/bin/VBoxManage"

# The job: a small Linux guest with the shared directory, its completion,
# progress and trickle files, and a checkpoint interval of a minute.
cat > "$slot/vbox_job.xml" <<'EOF'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <completion_trigger_file>finished</completion_trigger_file>
  <fraction_done_filename>progress</fraction_done_filename>
  <trickle_trigger_file>result_summary</trickle_trigger_file>
  <minimum_checkpoint_interval>60</minimum_checkpoint_interval>
</vbox_job>
EOF

# What the guest does, in seconds of its own running time (the substitute
# plays it; a suspended guest's clock stands still).
cat > "$slot/shared/guest_script" <<'EOF'
0    guestlog demo guest booting
1    append progress "0.25\n"
3    append progress "0.5\n"
4    write result_summary "<events>42</events>\n"
6    append progress "0.9\n"
11   guestlog demo guest done
11   write finished "0\n"
EOF

# A small disk image of our own; the substitute only needs the file.
head -c 65536 /dev/zero > "$slot/vm_image.vdi"

echo "hyperwarden demo"
echo "  slot directory: $slot"
echo "  task log:       $slot/stderr.txt"
echo "  running the task (about 20 seconds) ..."

status=0
PATH=$run_dir/bin:$PATH VBOX_USER_HOME=$run_dir/virtualbox \
  "$client_sim" --slot "$slot" --task "$hyperwarden" \
    --result-name demo_result_1 --project-dir "$run_dir/project" \
    --trickle-dir "$run_dir/trickles" --transcript "$run_dir/transcript.jsonl" \
    --schedule "4:suspend,6:resume" --time-limit 120 \
    > "$run_dir/simulator.txt" 2>&1 || status=$?

case $status in
  0) outcome="finished successfully" ;;
  1) outcome="finished with an error status" ;;
  3) outcome="exited temporarily (the client would restart it later)" ;;
  4) outcome="exited without telling the client" ;;
  5) outcome="was ended by a signal" ;;
  6) outcome="did not end within the time limit" ;;
  *) outcome="could not be run (simulator status $status)" ;;
esac

echo
echo "Key lines of the task log:"
grep -E "starting|Detected:|Successfully started VM|Guest Log:|state change|Reporting a trickle|Completion|stopped VM|Removing VM|called quarn_finish" \
  "$slot/stderr.txt" | sed 's/^/  /' || true
echo
echo "The task $outcome."
if [ -f "$slot/quarn_finish_called" ]; then
  echo "  quarn_finish_called: $(head -n 1 "$slot/quarn_finish_called")"
fi
if [ -f "$slot/quarn_temporary_exit" ]; then
  echo "  quarn_temporary_exit: $(head -n 1 "$slot/quarn_temporary_exit")"
fi
echo "  slot directory: $slot"
echo "  task log:       $slot/stderr.txt"
echo "  client transcript: $run_dir/transcript.jsonl"
[ "$status" -eq 0 ]
