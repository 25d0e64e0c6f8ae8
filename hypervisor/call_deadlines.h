// How long each VBoxManage call may take before it is ended (its whole
// process group killed) and counts as failed. Every call has one: a hung
// VBoxManage must never hold the task, and the machine with it, for ever.
//
// The quick calls (the state poll, settings, pause, resume, the network and
// CPU controls) answer within a second on a healthy host; 45 s is far past
// what a busy one needs. The slow ones write or copy guest memory and disks:
// their deadlines are set so that a slow real host does not reach them (a
// save of 16 GB of memory to a disk writing 20 MB/s takes under 14 minutes).
// A call that reaches its deadline is not retried.
//
// Threads: constants only.
#pragma once

// showvminfo, modifyvm, storage, registration, pause, resume, controls.
inline constexpr unsigned QUICK_CALL_DEADLINE = 45;
// startvm, which waits until the machine has powered up.
inline constexpr unsigned START_DEADLINE = 300;
// controlvm savestate and snapshot take: both write the guest's memory.
inline constexpr unsigned SAVE_DEADLINE = 1800;
// snapshot restorecurrent: reads the saved memory back.
inline constexpr unsigned RESTORE_DEADLINE = 900;
// snapshot delete: merges the snapshot's disk differences.
inline constexpr unsigned SNAPSHOT_DELETE_DEADLINE = 1800;
// snapshot list and controlvm screenshotpng.
inline constexpr unsigned LISTING_DEADLINE = 120;
