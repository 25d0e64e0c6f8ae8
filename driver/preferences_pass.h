// The user's preferences applied to the running machine: the CPU share
// (VirtualBox's execution cap) and the network bandwidth limit, and the
// checkpoint interval that follows from the client's checkpoint period and
// the job's minimum. Run on the first pass of the supervision loop and
// whenever the client says the init data changed.
//
// Threads: main thread only.
#pragma once

class VBOX_BASE;
struct GLOBAL_PREFS;
struct TASK_CONTEXT;

// The CPU cap in percent: the CPU usage limit, 0 meaning 100, at least 1.
int cpu_cap_percent(const GLOBAL_PREFS& prefs);

// The bandwidth limit in kilobytes per second: the smaller non-zero of the
// upload and download limits (bytes per second), 0 when neither is set.
int network_limit_kilobytes(const GLOBAL_PREFS& prefs);

// Sets the CPU cap, and the bandwidth limit when there is one (0 leaves the
// machine's setting untouched).
void apply_preferences(VBOX_BASE& vm, const GLOBAL_PREFS& prefs);

// Re-reads the init data, applies its preferences and sets the checkpoint
// interval: the client's checkpoint period, raised to the job's minimum.
void preference_pass(TASK_CONTEXT& context);
