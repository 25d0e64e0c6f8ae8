// VirtualBox's result codes by name.
#include "hypervisor/vbox_result_codes.h"

#include <cstdio>

namespace {

// Turns a finish status into text for the log. describe_vbox_result first has is_vbox_result_code
// test whether the status lies in the failure range, then views it as unsigned, prints it in
// hexadecimal and adds the symbol that vbox_result_name finds by scanning a constant table. A
// failure code absent from the table still gets its hexadecimal form.
struct RESULT_NAME {
  uint32_t code;
  const char* name;
};

// VirtualBox's own codes, and the generic ones VBoxManage reports on Linux.
constexpr RESULT_NAME RESULT_NAMES[] = {
    {0x80BB0001, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80BB0002, "VBOX_E_INVALID_VM_STATE"},
    {0x80BB0003, "VBOX_E_VM_ERROR"},
    {0x80BB0004, "VBOX_E_FILE_ERROR"},
    {0x80BB0005, "VBOX_E_IPRT_ERROR"},
    {0x80BB0006, "VBOX_E_PDM_ERROR"},
    {static_cast<uint32_t>(VBOX_SESSION_LOCKED), "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80BB0008, "VBOX_E_HOST_ERROR"},
    {0x80BB0009, "VBOX_E_NOT_SUPPORTED"},
    {0x80BB000A, "VBOX_E_XML_ERROR"},
    {0x80BB000B, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80BB000C, "VBOX_E_OBJECT_IN_USE"},
    {0x80BB000D, "VBOX_E_PASSWORD_INCORRECT"},
    {0x80BB000E, "VBOX_E_MAXIMUM_REACHED"},
    {0x80BB000F, "VBOX_E_GSTCTL_GUEST_ERROR"},
    {0x80BB0010, "VBOX_E_TIMEOUT"},
    {0x80BB0011, "VBOX_E_DND_ERROR"},
    {0x80BB0012, "VBOX_E_PLATFORM_ARCH_NOT_SUPPORTED"},
    {0x80BB0013, "VBOX_E_RECORDING_ERROR"},
    {0x80004001, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80004002, "NS_ERROR_NO_INTERFACE"},
    {0x80004004, "NS_ERROR_ABORT"},
    {0x80004005, "NS_ERROR_FAILURE"},
    {0x8000FFFF, "NS_ERROR_UNEXPECTED"},
    {static_cast<uint32_t>(VBOX_SERVICE_NOT_REGISTERED), "NS_ERROR_FACTORY_NOT_REGISTERED"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x8007000E, "NS_ERROR_OUT_OF_MEMORY"},
    {0x80070057, "NS_ERROR_INVALID_ARG"},
    {static_cast<uint32_t>(VBOX_SERVICE_UNAVAILABLE), "RPC_S_SERVER_UNAVAILABLE"},
};

// hyperwarden's own error codes and the guest's statuses are small
// numbers; every COM failure code is below this as a signed value.
constexpr int LARGEST_VBOX_STATUS = -0x10000;

}  // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* vbox_result_name(uint32_t code) {
  for (const RESULT_NAME& entry : RESULT_NAMES) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// The limit, -65536, is itself accepted: -65535 is no result code, while 0x800706BA, -2147023174
// as an int, is one.
bool is_vbox_result_code(int status) { return status <= LARGEST_VBOX_STATUS; }

std::string describe_vbox_result(int status) {
  if (!is_vbox_result_code(status)) return "";
  // The conversion is modulo 2^32, so -2135228411 becomes 0x80BB0005 and can match the table's
  // unsigned codes.
  const uint32_t code = static_cast<uint32_t>(status);
  // Needs 11 bytes: "0x", eight digits and the terminator.
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  const char* name = vbox_result_name(code);
  return name ? std::string(text) + " " + name : std::string(text);
}
