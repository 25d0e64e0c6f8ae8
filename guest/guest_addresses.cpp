// The web application and remote desktop addresses for the client.
#include "guest/guest_addresses.h"

#include "hypervisor/vbox_base.h"
#include "hypervisor/vboxmanage_output.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "runtime/runtime.h"
#include "task/wrapper_log.h"

namespace {

// The forwarded ports listen on the loopback interface.
constexpr const char* LOOPBACK_HOST = "localhost";

}  // namespace

std::string web_application_url(int pf_host_port) {
  if (pf_host_port == 0) return "";
  return std::string("http://") + LOOPBACK_HOST + ":" + std::to_string(pf_host_port);
}

// Unlike the web address this has no scheme in front: 3389 gives "localhost:3389".
std::string remote_desktop_address(int port) {
  if (port == 0) return "";
  return std::string(LOOPBACK_HOST) + ":" + std::to_string(port);
}

void report_web_application(const VBOX_BASE& vm) {
  // The name is relative, so the result depends on the current directory at the time of the call.
  if (vm.pf_host_port == 0 || file_exists("graphics_app")) return;
  std::string url = web_application_url(vm.pf_host_port);
  wrapper_log("Detected: Web Application Enabled (%s)", url.c_str());
  quarn_set_web_graphics_url(url.c_str());
}

void report_remote_desktop(const VBOX_BASE& vm) {
  if (vm.remote_desktop_port == 0) return;
  std::string address = remote_desktop_address(vm.remote_desktop_port);
  wrapper_log("Detected: Remote Desktop Enabled (%s)", address.c_str());
  // The module only decides whether the note is logged; the address passed on below is the same
  // either way. The name is tested raw and escaped just for the log.
  if (vrde_module_speaks_vnc(vm.remote_desktop_module)) {
    wrapper_log(
        "NOTE: The remote desktop module is %s: the desktop at %s speaks VNC, not RDP; "
        "connect with a VNC viewer (an RDP client, which the address is meant for, cannot).",
        escape_untrusted(vm.remote_desktop_module).c_str(), address.c_str());
  }
  quarn_set_remote_desktop_addr(address.c_str());
}
