// The read rules of the host, preference and proxy records.
#include "runtime/host_prefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/text_stream.h"
#include "lib/time_process.h"
#include "lib/xml_scanner.h"

namespace {

// Feeds small XML fragments to the preference, host and proxy records and checks which values they
// keep. Each fragment is wrapped in its root element and attached to a text stream; the scanner
// consumes the root through expect_root, and only then may the record's parse read the elements up
// to the end tag. The later tests also cover what the host record writes and how text is escaped.
// The rules differ from field to field: some bad values are dropped, others are clamped or
// converted.
int parse_prefs(const std::string& body, GLOBAL_PREFS& prefs, const char* venue = "",
                bool* found = nullptr) {
  std::string text = "<global_preferences>\n" + body + "</global_preferences>\n";
  TEXT_STREAM in;
  in.attach_in_text(text.c_str());
  XML_SCANNER xp(in);
  EXPECT_TRUE(xp.expect_root("global_preferences"));
  bool found_venue = false;
  int retval = prefs.parse(xp, venue, found_venue);
  // Callers that don't care about venues leave found null.
  if (found) *found = found_venue;
  return retval;
}

// Parses into a fresh record, so a field the body does not mention shows its default. A failed
// parse is reported along with the body, and the record is still returned.
GLOBAL_PREFS prefs_from(const std::string& body) {
  GLOBAL_PREFS prefs;
  EXPECT_EQ(0, parse_prefs(body, prefs)) << body;
  return prefs;
}

TEST(GlobalPrefsTest, ValuesOutsideTheirRangeAreDroppedOrClamped) {
  struct {
    const char* element;
    // A pointer to member lets one table check many fields, but only those of type double; the
    // integer fields are checked after the loop.
    double GLOBAL_PREFS::*field;
    double expected;
  } cases[] = {
      {"<max_bytes_sec_up>-5</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0},
      {"<max_bytes_sec_down>2500</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down, 2500},
      {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"<cpu_usage_limit>0</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"<cpu_usage_limit>50</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 50},
      {"<cpu_usage_limit>50</cpu_usage_limit><cpu_usage_limit>101</cpu_usage_limit>",
       &GLOBAL_PREFS::cpu_usage_limit, 50},
      {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
      {"<daily_xfer_limit_mb>300</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 300},
      {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_pct, 1},
      {"<ram_max_used_idle_pct>40</ram_max_used_idle_pct>", &GLOBAL_PREFS::ram_max_used_idle_pct,
       0.4},
      {"<vm_max_used_pct>60</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_pct, 0.6},
      {"<max_ncpus_pct>250</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100},
      {"<max_ncpus_pct>-3</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0},
      {"<disk_interval>-10</disk_interval>", &GLOBAL_PREFS::disk_interval, 0},
      {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
       &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
      {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0},
  };
  for (const auto& c : cases) {
    GLOBAL_PREFS prefs = prefs_from(c.element);
    // Two kinds of rule show up in the table. A cpu_usage_limit outside its range is dropped: 101
    // after 50 leaves 50, and 150 alone leaves the default of 100. A max_ncpus_pct is clamped
    // instead: 250 becomes 100 and -3 becomes 0. The memory percentages are stored as fractions,
    // so 40 becomes 0.4, and a 0 there ends up as 1, the whole.
    EXPECT_DOUBLE_EQ(c.expected, prefs.*c.field) << c.element;
  }
  EXPECT_EQ(0, prefs_from("<max_cpus>-2</max_cpus>").max_cpus);
  EXPECT_EQ(
      0, prefs_from("<daily_xfer_period_days>-2</daily_xfer_period_days>").daily_xfer_period_days);
  EXPECT_EQ(
      3, prefs_from("<daily_xfer_period_days>3</daily_xfer_period_days>").daily_xfer_period_days);
  // A modification time one day ahead must not be kept. The check asks only that the result lies
  // more than an hour below it, so the time that passes between the calls does not matter.
  double later = now_seconds() + 86400;
  GLOBAL_PREFS future = prefs_from("<mod_time>" + std::to_string(later) + "</mod_time>");
  EXPECT_LT(future.mod_time, later - 3600);
}

TEST(GlobalPrefsTest, FlagsCountOnlyWhenTheirElementIsThere) {
  GLOBAL_PREFS none = prefs_from("");
  // This flag is on by default, unlike the two after it, so it takes an explicit 0 to turn it off.
  EXPECT_TRUE(none.network_wifi_only);
  EXPECT_FALSE(none.run_if_user_active);
  EXPECT_FALSE(none.confirm_before_connecting);
  EXPECT_DOUBLE_EQ(100, none.cpu_usage_limit);

  // A flag can be given as an empty element, which means true, or with a 0 or 1 inside.
  GLOBAL_PREFS set = prefs_from(
      "<run_if_user_active/><network_wifi_only>0</network_wifi_only><run_on_batteries>1"
      "</run_on_batteries>");
  EXPECT_TRUE(set.run_if_user_active);
  EXPECT_FALSE(set.network_wifi_only);
  EXPECT_TRUE(set.run_on_batteries);
}

TEST(GlobalPrefsTest, OnlyTheRequestedVenueIsRead) {
  const std::string body =
      "<cpu_usage_limit>40</cpu_usage_limit>\n"
      "<venue name=\"work\">\n<cpu_usage_limit>70</cpu_usage_limit>\n"
      "<max_bytes_sec_up>9</max_bytes_sec_up>\n</venue>\n"
      "<max_bytes_sec_down>5</max_bytes_sec_down>\n";
  GLOBAL_PREFS prefs;
  bool found = true;
  ASSERT_EQ(0, parse_prefs(body, prefs, "", &found));
  // With no venue asked for, the venue block is skipped as a whole. The elements on both sides of
  // it count, giving 40 and 5, while the 9 inside leaves max_bytes_sec_up at 0.
  EXPECT_FALSE(found);
  EXPECT_DOUBLE_EQ(40, prefs.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(0, prefs.max_bytes_sec_up);
  EXPECT_DOUBLE_EQ(5, prefs.max_bytes_sec_down);

  // The requested venue starts from the defaults and ends the reading.
  ASSERT_EQ(0, parse_prefs(body, prefs, "work", &found));
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(70, prefs.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(9, prefs.max_bytes_sec_up);
  // The record still held 5 from the first parse, and the body has a 5 after the venue. A 0
  // therefore shows both that the record was reset and that reading stopped at the venue's end
  // tag.
  EXPECT_DOUBLE_EQ(0, prefs.max_bytes_sec_down);
}

TEST(GlobalPrefsTest, DayEntriesAndUnknownElements) {
  // The capture has to start before the parse, which is when the message about the unknown tag is
  // written.
  testing::internal::CaptureStderr();
  GLOBAL_PREFS prefs = prefs_from(
      "<day_prefs><day_of_week>2</day_of_week><start_hour>8</start_hour><end_hour>12</end_hour>"
      "<net_start_hour>3</net_start_hour><net_end_hour>3</net_end_hour><colour>red</colour>"
      "</day_prefs>"
      "<day_prefs><day_of_week>9</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>"
      "</day_prefs>"
      "<mystery><cpu_usage_limit>10</cpu_usage_limit></mystery>"
      "<start_hour>5</start_hour><end_hour>5</end_hour>");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(prefs.cpu_days[2].present);
  EXPECT_DOUBLE_EQ(12, prefs.cpu_days[2].end_hour);
  EXPECT_FALSE(prefs.net_days[2].present);  // equal hours: no restriction
  // Day 9 lies outside the valid 0 to 6, so its hours are dropped and do not land on some other
  // day.
  for (int day : {0, 1, 3, 4, 5, 6}) EXPECT_FALSE(prefs.cpu_days[day].present) << day;
  EXPECT_DOUBLE_EQ(100, prefs.cpu_usage_limit);  // inside an unknown element
  // Start and end are both 5, and equal hours mean no restriction here as they do for a single
  // day.
  EXPECT_FALSE(prefs.cpu_hours_restricted());
  EXPECT_NE(std::string::npos,
            log.find("Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping"));

  GLOBAL_PREFS unfinished;
  TEXT_STREAM in;
  in.attach_in_text("<global_preferences><cpu_usage_limit>5</cpu_usage_limit>");
  XML_SCANNER xp(in);
  ASSERT_TRUE(xp.expect_root("global_preferences"));
  bool found = false;
  // The one element is complete, but the text ends before the closing root tag, and that alone
  // fails the parse.
  EXPECT_EQ(ERR_XML_SYNTAX, unfinished.parse(xp, "", found));
}

// Does for the host record what parse_prefs does for the preferences, and returns the parse result
// for the caller to judge.
int parse_host(const std::string& body, HOST_RECORD& host) {
  std::string text = "<host_info>\n" + body + "</host_info>\n";
  TEXT_STREAM in;
  in.attach_in_text(text.c_str());
  XML_SCANNER xp(in);
  EXPECT_TRUE(xp.expect_root("host_info"));
  return host.parse(xp);
}

TEST(HostRecordTest, ReadRules) {
  HOST_RECORD host;
  std::string opencl;
  // Five entries are enough to reach MAX_OPENCL_CPU_PLATFORMS, where the count must stop. Each
  // also carries a p_ncpus of 99 that must not leak into the host's own.
  for (int i = 0; i < 5; i++)
    opencl += "<opencl_cpu_prop><name>p</name><p_ncpus>99</p_ncpus></opencl_cpu_prop>";
  ASSERT_EQ(0, parse_host("<p_features>SSE2 VMX</p_features><p_fpops>-3e9</p_fpops>"
                          "<p_ncpus>4</p_ncpus><coprocs><coproc><p_ncpus>77</p_ncpus></coproc>"
                          "</coprocs>" +
                              opencl + "<product_name>Box</product_name>",
                          host));
  // Features are put in lower case on reading, so later searches need only one spelling.
  EXPECT_STREQ("sse2 vmx", host.p_features);
  // A negative speed loses its sign: -3e9 is kept as 3e9.
  EXPECT_DOUBLE_EQ(3e9, host.p_fpops);
  // The 77 inside coprocs and the 99s come after the real value, so they would win if nested
  // elements were taken for the host's own.
  EXPECT_EQ(4, host.p_ncpus);
  EXPECT_EQ(MAX_OPENCL_CPU_PLATFORMS, host.opencl_cpu_prop_count);
  EXPECT_STREQ("", host.product_name);  // written, never read

  HOST_RECORD unfinished;
  TEXT_STREAM in;
  in.attach_in_text("<host_info><p_ncpus>4</p_ncpus>");
  XML_SCANNER xp(in);
  ASSERT_TRUE(xp.expect_root("host_info"));
  EXPECT_EQ(ERR_XML_SYNTAX, unfinished.parse(xp));
}

TEST(HostRecordTest, NetworkIdentityIsWrittenOnlyWhenAskedFor) {
  HOST_RECORD host;
  strcpy(host.domain_name, "example.org");
  strcpy(host.mac_address, "00:11:22:33:44:55");
  char buffer[8192];
  TEXT_STREAM out;
  out.attach_out_buffer(buffer, sizeof buffer);
  host.write(out, false, false);
  // Only the domain name depends on the first flag; the MAC address is written although both flags
  // are false.
  EXPECT_EQ(nullptr, strstr(buffer, "domain_name"));
  EXPECT_NE(nullptr, strstr(buffer, "    <mac_address>00:11:22:33:44:55</mac_address>\n"));
  out.attach_out_buffer(buffer, sizeof buffer);
  host.write(out, true, false);
  // The expected text fixes the layout as well: four spaces of indent, with domain_name straight
  // after timezone.
  EXPECT_NE(nullptr, strstr(buffer,
                            "<host_info>\n    <timezone>0</timezone>\n"
                            "    <domain_name>example.org</domain_name>\n"));
}

TEST(ProxySettingsTest, PresentWhenAServerIsNamed) {
  struct {
    const char* body;
    bool present;
  } cases[] = {
      {"<use_http_proxy/>", false},
      {"<http_server_name>proxy</http_server_name><http_server_port>8080</http_server_port>", true},
      {"<socks_server_name>socks</socks_server_name>", true},
  };
  for (const auto& c : cases) {
    std::string text = std::string("<proxy_info>") + c.body + "</proxy_info>";
    TEXT_STREAM in;
    in.attach_in_text(text.c_str());
    XML_SCANNER xp(in);
    ASSERT_TRUE(xp.expect_root("proxy_info"));
    PROXY_SETTINGS proxy;
    ASSERT_EQ(0, proxy.parse(xp));
    EXPECT_EQ(c.present, proxy.present) << c.body;
  }
}

TEST(EscapeTest, ClientEscapingRules) {
  // The < and & become entities while > stays. Tab, newline and carriage return become the decimal
  // references 9, 10 and 13, and the two UTF-8 bytes c3 a9 are escaped one by one as 195 and 169.
  // The control characters 01 and 1f vanish. The literal is split before the d because \x1f would
  // otherwise take it as another hex digit.
  EXPECT_EQ("a&lt;b>&amp;c&#9;&#10;&#13;&#195;&#169;d",
            escape_xml_text("a<b>&c\t\n\r\xc3\xa9\x01\x1f"
                            "d"));
}

}  // namespace
