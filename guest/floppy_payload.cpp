// The init data payload of the floppy channel.
#include "guest/floppy_payload.h"

#include <cstdio>
#include <memory>

#include "hypervisor/vbox_base.h"
#include "lib/time_process.h"
#include "lib/untrusted_text.h"
#include "runtime/init_data.h"
#include "task/floppy_io.h"
#include "task/wrapper_log.h"

std::string name_value_payload(const TASK_INIT_DATA& init_data) {
  char numbers[256];
  std::string text;
  text += std::string("QUARN_USERNAME=") + init_data.user_name + "\n";
  text += std::string("QUARN_AUTHENTICATOR=") + init_data.authenticator + "\n";
  snprintf(numbers, sizeof(numbers), "QUARN_USERID=%d\nQUARN_HOSTID=%d\n", init_data.userid,
           init_data.hostid);
  text += numbers;
  snprintf(numbers, sizeof(numbers),
           "QUARN_USER_TOTAL_CREDIT=%.17g\nQUARN_HOST_TOTAL_CREDIT=%.17g\n",
           init_data.user_total_credit, init_data.host_total_credit);
  text += numbers;
  return text;
}

namespace {

// The channel exists when build_vm made the image in this run. A machine
// built by an earlier start of the task still has its image attached:
// open it as it is (neither created afresh nor zeroed, so that a message
// the guest left in its own region stays), so that every start sends the
// payload and a guest that boots afresh after a restart gets its data.
void open_existing_floppy_image(VBOX_BASE& vm) {
  if (vm.floppy_channel || vm.floppy_image_file.empty()) return;
  auto channel = std::make_unique<FloppyIONS::FloppyIO>(
      vm.floppy_image_file.c_str(), FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT);
  if (!channel->ready()) {
    wrapper_log("WARNING: Cannot open the floppy image %s: %s",
                escape_untrusted(vm.floppy_image_file).c_str(),
                escape_untrusted(channel->error_text).c_str());
    return;
  }
  vm.floppy_channel = std::move(channel);
}

}  // namespace

void send_init_data_to_floppy(VBOX_BASE& vm, const TASK_INIT_DATA& init_data) {
  if (!vm.enable_floppyio) return;
  open_existing_floppy_image(vm);
  std::string text;
  if (vm.enable_vesk_dataformat) {
    text = name_value_payload(init_data);
  } else if (read_whole_file("init_data.xml", text) != 0) {
    wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
  }
  if (text.size() > FLOPPY_PAYLOAD_MAX) {
    // The channel would cut it, and the guest would get a document
    // that ends in the middle of an element. Nothing is sent instead:
    // a guest can tell an empty message from its data, where it cannot
    // tell which elements a cut or thinned document lacks.
    wrapper_log(
        "WARNING: The init data (%zu bytes) is larger than the floppy channel's %zu "
        "bytes; sending an empty message to the guest instead of a cut document.",
        text.size(), FLOPPY_PAYLOAD_MAX);
    text.clear();
  }
  try {
    vm.write_floppy(text);
  } catch (const FloppyIONS::FloppyIOException& e) {
    wrapper_log("WARNING: Floppy channel error: %s", e.what());
  }
}
