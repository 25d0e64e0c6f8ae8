// The start-up data the guest reads from the floppy channel, written once
// after the machine came up when the job enables the channel: the client's
// whole init data file, or, in the name=value data format
// (enable_vesk_dataformat), six lines taken from it:
//   QUARN_USERNAME=<user_name>
//   QUARN_AUTHENTICATOR=<authenticator>
//   QUARN_USERID=<userid>
//   QUARN_HOSTID=<hostid>
//   QUARN_USER_TOTAL_CREDIT=<user_total_credit, %.17g>
//   QUARN_HOST_TOTAL_CREDIT=<host_total_credit, %.17g>
// each ending with a line break.
//
// Threading: main thread only.
#pragma once

#include <cstddef>
#include <string>

class VBOX_BASE;

// The longest message the floppy channel carries whole (its region less
// the terminating byte).
inline constexpr size_t FLOPPY_PAYLOAD_MAX = 14334;
struct TASK_INIT_DATA;

// The six name=value lines for init_data.
std::string name_value_payload(const TASK_INIT_DATA& init_data);

// Only when enable_floppyio is set: sends the payload through
// vm.write_floppy, in the format the job selects, on every start of the
// task (a machine built by an earlier start has its existing image opened
// first). The whole-file form reads "init_data.xml" of the slot directory;
// when that fails it logs a warning and sends what was read (nothing). A
// payload longer than FLOPPY_PAYLOAD_MAX is logged and an empty message is
// sent in its place, never a cut one. The channel's result is not
// examined; a channel error thrown at it is logged and the task goes on.
void send_init_data_to_floppy(VBOX_BASE& vm, const TASK_INIT_DATA& init_data);
