// The init data payload of the floppy channel.
#include "driver/floppy_payload.h"

#include <cstdio>

#include "hypervisor/vbox_base.h"
#include "lib/time_process.h"
#include "runtime/init_data.h"
#include "task/floppy_io.h"
#include "task/wrapper_log.h"

// Builds the init data text for the guest and writes it to the floppy channel: name=value lines
// when enable_vesk_dataformat is set, otherwise the content of init_data.xml as read.
std::string name_value_payload(const TASK_INIT_DATA& init_data) {
    // Holds formatted numbers only; the name and authenticator, whose length is not bounded here,
    // are appended to text directly.
    char numbers[256];
    std::string text;
    text += std::string("QUARN_USERNAME=") + init_data.user_name + "\n";
    text += std::string("QUARN_AUTHENTICATOR=") + init_data.authenticator + "\n";
    snprintf(numbers, sizeof(numbers), "QUARN_USERID=%d\nQUARN_HOSTID=%d\n", init_data.userid,
             init_data.hostid);
    text += numbers;
    // 17 significant digits let a double be read back exactly: 0.1 goes out as
    // 0.10000000000000001.
    snprintf(numbers, sizeof(numbers), "QUARN_USER_TOTAL_CREDIT=%.17g\nQUARN_HOST_TOTAL_CREDIT=%.17g\n",
             init_data.user_total_credit, init_data.host_total_credit);
    text += numbers;
    return text;
}

void send_init_data_to_floppy(VBOX_BASE& vm, const TASK_INIT_DATA& init_data) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_vesk_dataformat) {
        text = name_value_payload(init_data);
    } else if (read_whole_file("init_data.xml", text) != 0) {
        wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
    // A floppy error ends here as a warning; the caller gets no sign of it.
    try {
        vm.write_floppy(text);
    } catch (const FloppyIONS::FloppyIOException& e) {
        wrapper_log("WARNING: Floppy channel error: %s", e.what());
    }
}
