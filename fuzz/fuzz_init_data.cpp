// Fuzz target: the client's init data (init_data.xml) with the host,
// preference and proxy records inside it, and soft-link files.
//
// The first byte chooses what the rest is read as:
//   'H' a host_info body, 'P' a proxy_info body, 'G' a global_preferences
//   body read for the venue "home" (each through a scanner on the text,
//   positioned after the record's start tag), 'S' a soft-link file;
//   anything else: the whole input is an init data file.
// After every parse the record's texts must still be terminated inside
// their buffers, and the values the task derives from the preferences
// must stay in range.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "lib/error_codes.h"
#include "lib/text_stream.h"
#include "lib/xml_scanner.h"
#include "runtime/host_prefs.h"
#include "runtime/init_data.h"
#include "driver/preferences_pass.h"
#include "driver/vm_settings.h"

namespace {

#define CHECK_TERMINATED(field) FUZZ_CHECK(strnlen(field, sizeof field) < sizeof field)

void check_host(const HOST_RECORD& h) {
  CHECK_TERMINATED(h.domain_name);
  CHECK_TERMINATED(h.ip_addr);
  CHECK_TERMINATED(h.host_cpid);
  CHECK_TERMINATED(h.p_vendor);
  CHECK_TERMINATED(h.p_model);
  CHECK_TERMINATED(h.p_features);
  CHECK_TERMINATED(h.os_name);
  CHECK_TERMINATED(h.os_version);
  CHECK_TERMINATED(h.product_name);
  CHECK_TERMINATED(h.mac_address);
  CHECK_TERMINATED(h.virtualbox_version);
  FUZZ_CHECK(h.opencl_cpu_prop_count >= 0 && h.opencl_cpu_prop_count <= MAX_OPENCL_CPU_PLATFORMS);
}

void check_proxy(const PROXY_SETTINGS& p) {
  CHECK_TERMINATED(p.http_server_name);
  CHECK_TERMINATED(p.http_user_name);
  CHECK_TERMINATED(p.http_user_passwd);
  CHECK_TERMINATED(p.socks_server_name);
  CHECK_TERMINATED(p.socks5_user_name);
  CHECK_TERMINATED(p.socks5_user_passwd);
  CHECK_TERMINATED(p.no_proxy);
  CHECK_TERMINATED(p.autodetect_server_name);
}

void check_prefs(const GLOBAL_PREFS& g) {
  CHECK_TERMINATED(g.source_project);
  CHECK_TERMINATED(g.source_scheduler);
  // The supervision loop hands these to VirtualBox.
  const int cap = cpu_cap_percent(g);
  FUZZ_CHECK(cap >= 1 && cap <= 100);
  FUZZ_CHECK(network_limit_kilobytes(g) >= 0);
}

void check_init_data(const TASK_INIT_DATA& d) {
  CHECK_TERMINATED(d.app_name);
  CHECK_TERMINATED(d.symstore);
  CHECK_TERMINATED(d.acct_mgr_url);
  CHECK_TERMINATED(d.user_name);
  CHECK_TERMINATED(d.team_name);
  CHECK_TERMINATED(d.project_dir);
  CHECK_TERMINATED(d.quarn_dir);
  CHECK_TERMINATED(d.wu_name);
  CHECK_TERMINATED(d.result_name);
  CHECK_TERMINATED(d.authenticator);
  CHECK_TERMINATED(d.gpu_type);
  check_host(d.host_info);
  check_proxy(d.proxy_info);
  check_prefs(d.global_prefs);
  // The CPU count the machine is built with (under the sanitizers: an
  // absurd count must not overflow a conversion).
  double requested_cpus = 0;
  FUZZ_CHECK(!cpu_count_text(d.ncpus, requested_cpus).empty());
}

void fuzz_init_data_file(const std::string& bytes) {
  FILE* f = fuzz_file(bytes);
  FUZZ_CHECK(f != nullptr);
  TASK_INIT_DATA data;
  parse_init_data_file(f, data);
  fclose(f);
  check_init_data(data);
  // The copy the task driver works on must be as sound as the original.
  TASK_INIT_DATA copy(data);
  check_init_data(copy);
  if (data.project_preferences) {
    FUZZ_CHECK(copy.project_preferences != data.project_preferences);
    FUZZ_CHECK(strcmp(copy.project_preferences, data.project_preferences) == 0);
  }
}

void fuzz_record(char kind, const std::string& body) {
  TEXT_STREAM in;
  in.attach_in_text(body.c_str());
  XML_SCANNER xp(in);
  if (kind == 'H') {
    HOST_RECORD host;
    const int result = host.parse(xp);
    FUZZ_CHECK(result == 0 || result == ERR_XML_SYNTAX);
    check_host(host);
  } else if (kind == 'P') {
    PROXY_SETTINGS proxy;
    const int result = proxy.parse(xp);
    FUZZ_CHECK(result == 0 || result == ERR_XML_SYNTAX);
    check_proxy(proxy);
  } else {
    GLOBAL_PREFS prefs;
    bool found_venue = false;
    const int result = prefs.parse(xp, "home", found_venue);
    FUZZ_CHECK(result == 0 || result == ERR_XML_SYNTAX);
    check_prefs(prefs);
  }
}

void fuzz_soft_link(const std::string& bytes) {
  fuzz_enter_private_directory();
  fuzz_write_file("job_link.xml", bytes);
  char small[64];
  FUZZ_CHECK(resolve_soft_link("job_link.xml", small, sizeof small) == 0);
  CHECK_TERMINATED(small);
  std::string path;
  FUZZ_CHECK(resolve_soft_link("job_link.xml", path) == 0);
  FUZZ_CHECK(path.size() < 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz_text(data, size);
  const char kind = size ? bytes[0] : 0;
  switch (kind) {
    case 'H':
    case 'P':
    case 'G':
      fuzz_record(kind, bytes.substr(1));
      break;
    case 'S':
      fuzz_soft_link(bytes.substr(1));
      break;
    default:
      fuzz_init_data_file(bytes);
  }
  return 0;
}
