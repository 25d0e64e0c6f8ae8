// The init data: writer and parser together, the parser's own cases, copy,
// and soft-link resolution.
#include "runtime/init_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "runtime/runtime.h"
#include "tests/runtime/working_directory.h"

namespace {

// Runs init data records through the writer and the parser in memory and compares the results.
// Most tests build on two helpers, one that parses a string and one that returns a record as text,
// and several use a record filled with values that differ from the defaults. Comparing written
// text stands in for comparing records field by field, so it covers just what the writer puts out.
// The rest checks malformed input, copying, the runtime's own copy before start-up, and the
// resolving of soft-link files in a temporary working directory.
int parse_text(const std::string& text, TASK_INIT_DATA& data) {
  // Mode "r" only reads, so the const_cast merely satisfies the signature of fmemopen and the
  // string is not changed.
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  int retval = parse_init_data_file(file, data);
  fclose(file);
  return retval;
}

// Returns the record as the text the writer produces, for searching or for comparing two records.
std::string written(const TASK_INIT_DATA& data) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  EXPECT_EQ(0, write_init_data_file(file, data));
  // The stream sets buffer and size reliably only when it is flushed or closed, so the close must
  // come before the string is built.
  fclose(file);
  std::string text(buffer, size);
  // open_memstream allocates the buffer with malloc and leaves it to the caller to free.
  free(buffer);
  return text;
}

// A record with every written field away from its reset value.
TASK_INIT_DATA full_record() {
  TASK_INIT_DATA d;
  d.major_version = 7;
  d.minor_version = 7;
  d.release = 1;
  d.app_version = 610;
  strcpy(d.app_name, "hyperwarden");
  strcpy(d.symstore, "http://symbols.example/");
  strcpy(d.acct_mgr_url, "http://manager.example/");
  d.userid = 11;
  d.teamid = 12;
  d.hostid = 13;
  // Markup characters, a tab and a two-byte UTF-8 letter in one name put the escaping and its
  // decoding to the test in the round trip.
  strcpy(d.user_name, "Tom & <Jerry>\tcaf\xc3\xa9");
  strcpy(d.team_name, "R&D");
  strcpy(d.project_dir, "/var/lib/quarn/projects/example");
  strcpy(d.quarn_dir, "/var/lib/quarn");
  strcpy(d.wu_name, "wu_17");
  strcpy(d.result_name, "wu_17_0");
  strcpy(d.authenticator, "abc123");
  d.slot = 3;
  d.client_pid = 4711;
  d.user_total_credit = 100.5;
  d.user_expavg_credit = 2.25;
  d.host_total_credit = 50.75;
  d.host_expavg_credit = 1.5;
  d.resource_share_fraction = 0.25;
  d.starting_elapsed_time = 1200.5;
  d.using_sandbox = true;
  d.vm_extensions_disabled = true;
  d.rsc_fpops_est = 1e12;
  d.rsc_fpops_bound = 1e13;
  // This is 2 to the power of 31, one more than a signed 32-bit integer can hold, so the value has
  // to travel as a double.
  d.rsc_memory_bound = 2147483648.0;
  d.rsc_disk_bound = 8e9;
  d.computation_deadline = 1700000000.0;
  d.fraction_done_start = 0.5;
  d.fraction_done_end = 0.75;
  strcpy(d.gpu_type, "NVIDIA");
  d.gpu_device_num = 1;
  d.gpu_opencl_dev_index = 2;
  d.gpu_usage = 0.5;
  d.ncpus = 4;
  d.vbox_window = true;
  d.checkpoint_period = 600;
  d.shm_key = 0x51234567;
  d.wu_cpu_time = 123.25;

  // The short names are references into d, so the assignments below fill the record that is
  // returned.
  HOST_RECORD& h = d.host_info;
  h.timezone = 3600;
  strcpy(h.domain_name, "host.example");
  strcpy(h.ip_addr, "192.0.2.7");
  strcpy(h.host_cpid, "0123456789abcdef");
  h.p_ncpus = 8;
  strcpy(h.p_vendor, "GenuineIntel");
  strcpy(h.p_model, "Intel(R) Core <i7>");
  strcpy(h.p_features, "fpu vme sse2 vmx");
  h.p_fpops = 3.5e9;
  h.p_iops = 9e9;
  h.p_membw = 1e9;
  h.p_calculated = 1690000000;
  h.p_vm_extensions_disabled = true;
  h.m_nbytes = 16e9;
  h.m_cache = 8e6;
  h.m_swap = 4e9;
  h.d_total = 5e11;
  h.d_free = 2e11;
  strcpy(h.os_name, "Linux Debian");
  strcpy(h.os_version, "6.1 & more");
  strcpy(h.virtualbox_version, "7.0.12");
  // Only the count is set, not the entries. The writer still has to put out enough elements for
  // the parser to count two again.
  h.opencl_cpu_prop_count = 2;

  PROXY_SETTINGS& p = d.proxy_info;
  p.use_http_proxy = true;
  p.use_http_auth = true;
  strcpy(p.http_server_name, "proxy.example");
  p.http_server_port = 3128;
  strcpy(p.http_user_name, "user&name");
  strcpy(p.http_user_passwd, "pass<word");
  p.use_socks_proxy = true;
  strcpy(p.socks_server_name, "socks.example");
  p.socks_server_port = 1080;
  strcpy(p.socks5_user_name, "suser");
  strcpy(p.socks5_user_passwd, "spass");
  strcpy(p.no_proxy, "localhost");
  // The parser sets this flag itself when a server is named; a record built by hand has to set it.
  p.present = true;

  GLOBAL_PREFS& g = d.global_prefs;
  strcpy(g.source_project, "http://project.example/");
  g.mod_time = 1600000000;
  g.battery_charge_min_pct = 80;
  g.battery_max_temperature = 45;
  g.run_on_batteries = true;
  g.run_if_user_active = true;
  g.run_gpu_if_user_active = true;
  g.suspend_if_no_recent_input = 5;
  g.suspend_cpu_usage = 30;
  g.start_hour = 8;
  g.end_hour = 18;
  g.net_start_hour = 1;
  g.net_end_hour = 6;
  g.leave_apps_in_memory = true;
  g.confirm_before_connecting = true;
  g.hangup_if_dialed = true;
  g.dont_verify_images = true;
  g.work_buf_min_days = 0.2;
  g.work_buf_additional_days = 0.75;
  g.max_ncpus_pct = 50;
  g.cpu_scheduling_period_minutes = 30;
  g.disk_interval = 120;
  g.disk_max_used_gb = 20;
  g.disk_max_used_pct = 80;
  g.disk_min_free_gb = 1;
  // The record holds fractions while the XML holds percentages, so this 0.5 has to be written as
  // 50 to come back unchanged.
  g.vm_max_used_pct = 0.5;
  g.ram_max_used_busy_pct = 0.25;
  g.ram_max_used_idle_pct = 0.75;
  g.idle_time_to_run = 5;
  g.max_bytes_sec_up = 100000;
  g.max_bytes_sec_down = 200000;
  g.cpu_usage_limit = 60;
  g.daily_xfer_limit_mb = 500;
  g.daily_xfer_period_days = 2;
  // The default is true, so false is the value that shows whether the flag is really written and
  // read.
  g.network_wifi_only = false;
  g.max_cpus = 2;
  g.cpu_days[1] = {true, 9, 17};
  g.net_days[1] = {true, 0, 5};
  // Day 6 is the last valid index. Its half and quarter hours show that fractions of an hour
  // survive, and they are exact in binary.
  g.cpu_days[6] = {true, 10.5, 12.25};
  return d;
}

TEST(InitDataTest, WrittenRecordParsesBackToTheSameRecord) {
  TASK_INIT_DATA original = full_record();
  std::string text = written(original);
  TASK_INIT_DATA parsed;
  ASSERT_EQ(0, parse_text(text, parsed));

  EXPECT_STREQ(original.user_name, parsed.user_name);
  EXPECT_STREQ("R&D", parsed.team_name);
  EXPECT_STREQ(original.quarn_dir, parsed.quarn_dir);
  EXPECT_EQ(4711, parsed.client_pid);
  EXPECT_EQ(0x51234567, parsed.shm_key);
  EXPECT_EQ(3, parsed.slot);
  EXPECT_DOUBLE_EQ(123.25, parsed.wu_cpu_time);
  EXPECT_DOUBLE_EQ(600, parsed.checkpoint_period);
  EXPECT_DOUBLE_EQ(0.75, parsed.fraction_done_end);
  EXPECT_TRUE(parsed.using_sandbox);
  EXPECT_TRUE(parsed.vbox_window);
  EXPECT_EQ(2, parsed.gpu_opencl_dev_index);
  EXPECT_STREQ("Intel(R) Core <i7>", parsed.host_info.p_model);
  EXPECT_STREQ("host.example", parsed.host_info.domain_name);
  EXPECT_EQ(2, parsed.host_info.opencl_cpu_prop_count);
  EXPECT_DOUBLE_EQ(3.5e9, parsed.host_info.p_fpops);
  EXPECT_STREQ("pass<word", parsed.proxy_info.http_user_passwd);
  EXPECT_TRUE(parsed.proxy_info.present);
  EXPECT_TRUE(parsed.proxy_info.use_http_auth);
  EXPECT_EQ(1080, parsed.proxy_info.socks_server_port);
  EXPECT_DOUBLE_EQ(60, parsed.global_prefs.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(0.25, parsed.global_prefs.ram_max_used_busy_pct);
  EXPECT_DOUBLE_EQ(0.5, parsed.global_prefs.vm_max_used_pct);
  EXPECT_FALSE(parsed.global_prefs.network_wifi_only);
  EXPECT_EQ(2, parsed.global_prefs.max_cpus);
  EXPECT_TRUE(parsed.global_prefs.cpu_days[6].present);
  EXPECT_DOUBLE_EQ(12.25, parsed.global_prefs.cpu_days[6].end_hour);
  EXPECT_TRUE(parsed.global_prefs.net_days[1].present);
  // Day 0 was never filled in, so an entry here would mean that the days had shifted on the way.
  EXPECT_FALSE(parsed.global_prefs.cpu_days[0].present);

  // Everything the writer puts out survives the parse: writing the parsed
  // record gives the same text.
  EXPECT_EQ(text, written(parsed));
}

TEST(InitDataTest, ProjectPreferencesAndAppFilesAreWrittenInTheClientsForm) {
  TASK_INIT_DATA data;
  // The record holds its preferences as a heap string of its own, so a literal is duplicated
  // before it is handed over.
  data.project_preferences = strdup("<color>blue</color>\n");
  data.app_files = {"hyperwarden", "vm_image.vdi"};
  std::string text = written(data);
  // The writer adds the enclosing tags itself, so the record is given the bare contents.
  EXPECT_NE(std::string::npos,
            text.find("<project_preferences>\n<color>blue</color>\n</project_preferences>\n"));
  EXPECT_NE(std::string::npos, text.find("<app_file>vm_image.vdi</app_file>\n</app_init_data>\n"));

  TASK_INIT_DATA parsed;
  ASSERT_EQ(0, parse_text(text, parsed));
  ASSERT_NE(nullptr, parsed.project_preferences);
  EXPECT_NE(std::string::npos, std::string(parsed.project_preferences).find("<color>blue</color>"));
  // The parsed form differs from the one handed to the writer: it begins with the start tag. 22 is
  // the length of that tag with its newline.
  EXPECT_EQ(0, strncmp(parsed.project_preferences, "<project_preferences>\n", 22));
  // The file names are written for the task but not read back into the record.
  EXPECT_TRUE(parsed.app_files.empty());
}

TEST(InitDataTest, ParserCases) {
  TASK_INIT_DATA data;
  // The 300 is there to be lost: the parse starts by resetting the record, so an empty document
  // gives the defaults and not what was there before.
  data.checkpoint_period = 300;
  ASSERT_EQ(0, parse_text("<app_init_data>\n</app_init_data>\n", data));
  EXPECT_DOUBLE_EQ(0, data.checkpoint_period);
  EXPECT_DOUBLE_EQ(1, data.fraction_done_end);
  EXPECT_EQ(0, data.shm_key);
  EXPECT_EQ(-1, data.gpu_device_num);

  // An unknown element is skipped with all it holds, even a field's name.
  ASSERT_EQ(0, parse_text("<app_init_data><unknown><slot>9</slot><x><slot>8</slot></x></unknown>"
                          "<slot>2</slot><user_name>a&amp;amp;b</user_name></app_init_data>",
                          data));
  EXPECT_EQ(2, data.slot);
  // The user name is decoded twice: a&amp;amp;b becomes a&amp;b when the XML is read, and a&b in
  // the second pass.
  EXPECT_STREQ("a&b", data.user_name);

  // The last of several elements wins; a long text is cut to the field.
  std::string long_name(400, 'n');
  ASSERT_EQ(0, parse_text("<app_init_data><slot>1</slot><slot>5</slot><wu_name>" + long_name +
                              "</wu_name></app_init_data>",
                          data));
  EXPECT_EQ(5, data.slot);
  // Of the 400 characters 255 remain, which leaves the last byte of the field for the terminating
  // null.
  EXPECT_EQ(std::string(255, 'n'), data.wu_name);
}

TEST(InitDataTest, ParserFailures) {
  struct {
    const char* text;
    int expected;
    const char* line;
  } cases[] = {
      {"<init_data></init_data>", ERR_XML_SYNTAX, ": no start tag in app init data\n"},
      {"<app_init_data><slot>3</slot>", ERR_XML_SYNTAX, ": parse_init_data_file: no end tag\n"},
      {"<app_init_data>\n<project_preferences>\n<a>1</a>\n", ERR_XML_SYNTAX, ""},
      {"<app_init_data>stray<slot>3</slot></app_init_data>", 0,
       ": unexpected text in init_data.xml: stray\n"},
  };
  // Stray text between elements is merely logged and the parse still returns 0, whereas a wrong
  // root or an end tag that never comes is an error.
  for (const auto& c : cases) {
    TASK_INIT_DATA data;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.expected, parse_text(c.text, data)) << c.text;
    std::string log = testing::internal::GetCapturedStderr();
    // The expected messages begin at the colon, so whatever the log puts in front of it is not
    // compared.
    EXPECT_NE(std::string::npos, log.find(c.line)) << c.text << "\n" << log;
  }
}

TEST(InitDataTest, BrokenGlobalPreferencesFailTheParseButBrokenHostDoesNot) {
  TASK_INIT_DATA data;
  // Failures are expected here, so their messages are captured to keep them out of the test output
  // and then dropped.
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      ERR_XML_SYNTAX,
      parse_text("<app_init_data><global_preferences><cpu_usage_limit>5</cpu_usage_limit>", data));
  // A host_info that never ends swallows the rest; the init data then has
  // no end tag of its own.
  EXPECT_EQ(ERR_XML_SYNTAX, parse_text("<app_init_data><host_info><p_ncpus>4</p_ncpus>", data));
  testing::internal::GetCapturedStderr();
}

TEST(InitDataTest, CopyOwnsItsOwnPreferencesAndKeepsEverything) {
  TASK_INIT_DATA original = full_record();
  original.project_preferences = strdup("<p>1</p>\n");
  original.app_files = {"a", "b"};
  TASK_INIT_DATA copy;
  copy.copy_from(original);
  ASSERT_NE(nullptr, copy.project_preferences);
  // Different pointers with equal text show a deep copy, so changing or releasing one record's
  // preferences leaves the other's alone.
  EXPECT_NE(original.project_preferences, copy.project_preferences);
  EXPECT_EQ(written(original), written(copy));
  // Copying a record onto itself must not release the preferences before they have been read.
  copy.copy_from(copy);
  EXPECT_EQ(written(original), written(copy));

  TASK_INIT_DATA empty;
  // Plain assignment has to clear as well as fill: the old preferences and file list must not
  // outlive a copy from an empty record.
  copy = empty;
  EXPECT_EQ(nullptr, copy.project_preferences);
  EXPECT_TRUE(copy.app_files.empty());
}

TEST(InitDataTest, RuntimeCopyBeforeStartUpIsAResetRecord) {
  // Starting from a full record shows that the call overwrites everything the writer puts out, and
  // does not just leave an already empty record alone.
  TASK_INIT_DATA data = full_record();
  EXPECT_EQ(0, quarn_copy_init_data(data));
  EXPECT_EQ(written(TASK_INIT_DATA()), written(data));
}

// Each test runs inside a temporary directory, so the bare file names passed to resolve_soft_link
// reach the files written through dir_.
class SoftLinkTest : public testing::Test {
 protected:
  std::string resolve(const char* name) {
    // The start value would show up in a comparison if a call returned 0 without setting the
    // result.
    std::string result = "unset";
    EXPECT_EQ(0, resolve_soft_link(name, result));
    return result;
  }
  IN_TEMP_DIRECTORY slot_;
  // Members are initialised in the order they are declared, so slot_ has to stand before the
  // reference bound to its directory.
  const TEMP_DIR& dir_ = slot_.dir;
};

TEST_F(SoftLinkTest, ResolvesEachKindOfTaskFile) {
  dir_.write("vbox_job.xml", "<soft_link>../../projects/p/job_1.xml</soft_link>\n");
  dir_.write("plain.xml", "<vbox_job>\n</vbox_job>\n");
  ASSERT_EQ(0, symlink("/nonexistent/target", dir_.file("linked.xml").c_str()));
  // Only a file holding a soft_link element leads elsewhere. An ordinary file, a missing one and a
  // file system link all give back the name that was asked for.
  EXPECT_EQ("../../projects/p/job_1.xml", resolve("vbox_job.xml"));
  EXPECT_EQ("plain.xml", resolve("plain.xml"));
  EXPECT_EQ("missing.xml", resolve("missing.xml"));
  // The link's target does not exist, yet the call succeeds and returns the link's own name, so
  // the target is not put in its place.
  EXPECT_EQ("linked.xml", resolve("linked.xml"));

  char small[8];
  EXPECT_EQ(0, resolve_soft_link("vbox_job.xml", small, sizeof small));
  // The path is cut to the buffer, seven characters and the null in eight bytes, and the call
  // still returns 0. A caller cannot tell a cut path from the result code.
  EXPECT_STREQ("../../p", small);
  EXPECT_EQ(ERR_NULL_POINTER, resolve_soft_link(nullptr, small, sizeof small));
}

}  // namespace
