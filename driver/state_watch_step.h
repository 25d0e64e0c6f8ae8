// The first step of a supervision pass: the machine's state.
//
// With the job's state_poll_interval at 1 (the default) every pass asks
// VirtualBox (VBOX_BASE::poll_state). Above 1, VirtualBox is asked that
// often, and between two asks the watch (hypervisor/vm_watch.h) tells of
// changes: state lines in the VM log, a new VM log, the VM process's end.
// Those, and what hyperwarden did itself (a pause, a resume, a checkpoint),
// make the pass ask VirtualBox; a pass whose ask saw a new state, or
// failed, asks on the next pass too, so that a change in steps is followed
// to its end and a failed ask is retried as by default. The
// loop acts only on what VirtualBox answered, never on a log line alone.
// Passes that do not ask read the VM log's tail and copy the guest's new
// lines as an asking pass does.
//
// Where the watch cannot work the task log says why in one line and every
// pass asks.
#pragma once

struct TASK_CONTEXT;

// The state of the machine brought up to date for this pass: 0, or the
// failure of VBOX_BASE::poll_state.
int refresh_machine_state(TASK_CONTEXT& context);
