// The three records that the client nests in init_data.xml: the host
// description (host_info), the user's computing preferences
// (global_preferences) and the proxy settings (proxy_info).
//
// Each record has a reset to its defaults, a reader that takes over an
// XML_SCANNER positioned just after the record's start tag, and a writer
// that prints the client's form of the element through a TEXT_STREAM. The
// writers are what the client simulator puts into the init data it
// prepares; reading back what they wrote gives the same record.
//
// Threads: plain records; whoever owns one uses it from one thread.
#pragma once

#include <string>

class XML_SCANNER;
struct TEXT_STREAM;

// XML-escapes text for the client's files: "<" as "&lt;", "&" as "&amp;",
// tab, line feed, carriage return and every byte of 128 or more as
// "&#<decimal>;", other bytes below 32 dropped, the rest unchanged.
std::string escape_xml_text(const char* text);

// take_text for a fixed-size field: a value longer than the field is cut
// to size-1 characters instead of failing. True when item was name.
bool take_field_text(XML_SCANNER& scanner, const char* name, char* field, int size);

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_RECORD {
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // lower case once read
  double p_fpops;         // benchmark values, stored as absolute values
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;  // bytes
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];  // written, not read
  char mac_address[256];   // written, not read
  char virtualbox_version[256];
  // Coprocessor and OpenCL platform descriptions: nothing in this program
  // reads their contents, so the reader skips the elements and only counts
  // the OpenCL platforms it would store (at most four).
  int opencl_cpu_prop_count;

  HOST_RECORD() { reset(); }
  void reset();
  // Reads up to "</host_info>": 0, or -112 when the input ends first.
  int parse(XML_SCANNER& scanner);
  // Writes the host_info element; the network identity (domain name and
  // address) and the coprocessors only when asked for.
  void write(TEXT_STREAM& out, bool include_network_identity, bool include_coprocessors) const;
};

struct PROXY_SETTINGS {
  bool present;  // an HTTP or a SOCKS server name was read
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];
  int autodetect_protocol;  // written only
  char autodetect_server_name[256];
  int autodetect_port;

  PROXY_SETTINGS() { reset(); }
  void reset();
  // Reads up to "</proxy_info>": 0, or -112 when the input ends first.
  int parse(XML_SCANNER& scanner);
  void write(TEXT_STREAM& out) const;
};

// A day's window for computing or for network use.
struct DAY_HOURS {
  bool present;
  double start_hour;
  double end_hour;
};

struct GLOBAL_PREFS {
  double mod_time;  // seconds since the epoch, never in the future
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  double start_hour;  // start_hour == end_hour: no restriction
  double end_hour;
  DAY_HOURS cpu_days[7];   // day 0 to 6
  double cpu_usage_limit;  // percent, above 0 and at most 100
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;
  double max_bytes_sec_up;
  int max_cpus;
  double max_ncpus_pct;
  double net_start_hour;  // net_start_hour == net_end_hour: no restriction
  double net_end_hour;
  DAY_HOURS net_days[7];
  bool network_wifi_only;
  // The three memory limits hold fractions (0.5 = half); the elements
  // carry percentages.
  double ram_max_used_busy_pct;
  double ram_max_used_idle_pct;
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_pct;
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;
  bool override_file_present;  // not read

  GLOBAL_PREFS() { reset(); }
  // All fields to their defaults.
  void reset();
  // Reads up to "</global_preferences>" with the read rules of each field.
  // Elements inside a venue element are read only when the venue's name
  // equals venue (then the record restarts from its defaults there and
  // found_venue is set); the init data asks for the empty venue. A day entry
  // without a valid day is dropped. 0, or -112 when the input ends first.
  int parse(XML_SCANNER& scanner, const char* venue, bool& found_venue);
  void write(TEXT_STREAM& out) const;

  bool cpu_hours_restricted() const { return start_hour != end_hour; }
  bool net_hours_restricted() const { return net_start_hour != net_end_hour; }
};
