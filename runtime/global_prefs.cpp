// The user's computing preferences (global_preferences of the init data):
// defaults, the reader with its rules for values out of range, venues and
// day entries, and the writer.
#include <cstdio>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/text_stream.h"
#include "lib/time_process.h"
#include "lib/xml_lines.h"
#include "lib/xml_scanner.h"
#include "runtime/host_prefs.h"

namespace {

// Stores a value read under name only when accept() says it is usable;
// otherwise the field keeps what it had.
template <typename ACCEPT>
bool take_checked(XML_SCANNER& xp, const char* name, double& field, ACCEPT accept) {
  // The value goes through a local so that a refused one never reaches the field. The result is
  // true even then, because the element has been consumed: a cpu_usage_limit of 150 leaves the
  // default 100 and still counts as handled.
  double value = 0;
  if (!xp.take_double(name, value)) return false;
  if (accept(value)) field = value;
  return true;
}

// The same for a double with a rule that maps every value to a stored one.
template <typename MAP>
bool take_mapped(XML_SCANNER& xp, const char* name, double& field, MAP map) {
  // Unlike take_checked, a number that was read always replaces the field, if need be by a
  // corrected value: a disk_interval of -5 stores 0, not the default 60.
  double value = 0;
  if (!xp.take_double(name, value)) return false;
  field = map(value);
  return true;
}

double not_negative(double value) { return value < 0 ? 0 : value; }

// A percentage element stored as a fraction; 0 means no limit (100 %).
double percent_or_all(double value) { return value == 0 ? 1.0 : value / 100; }

// Reads one day_prefs element up to its end tag into the day tables.
int parse_day(XML_SCANNER& xp, DAY_HOURS* cpu_days, DAY_HOURS* net_days) {
  // Everything is gathered in locals and stored at the end tag, since day_of_week may follow the
  // hours it belongs to. The -1 stands for a day not given and fails the range check there.
  int day = -1;
  double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
  bool have_cpu = false, have_net = false;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/day_prefs")) {
      // Checked before either table is indexed; both have seven entries, 0 to 6. A bad day returns
      // with the tables untouched.
      if (day < 0 || day > 6) return ERR_XML_SYNTAX;
      // Equal hours store nothing, so an earlier entry for that day stays. A single bound is
      // enough to count: start_hour 8 without end_hour is stored as 8 to 0. A later entry for the
      // same day overwrites an earlier one.
      if (have_cpu && start_hour != end_hour) cpu_days[day] = {true, start_hour, end_hour};
      if (have_net && net_start_hour != net_end_hour) {
        net_days[day] = {true, net_start_hour, net_end_hour};
      }
      return 0;
    }
    if (xp.take_int("day_of_week", day)) continue;
    // The second call runs when the first returns false, which consumes nothing if the item is
    // another tag. The CPU and network pairs have separate flags, so a day may set one table and
    // leave the other alone.
    if (xp.take_double("start_hour", start_hour) || xp.take_double("end_hour", end_hour)) {
      have_cpu = true;
      continue;
    }
    if (xp.take_double("net_start_hour", net_start_hour) ||
        xp.take_double("net_end_hour", net_end_hour)) {
      have_net = true;
      continue;
    }
    xp.skip_element(xp.item, true, "GLOBAL_PREFS::parse_day");
  }
  return ERR_XML_SYNTAX;
}

}  // namespace

// Units differ between fields: the two RAM limits and vm_max_used_pct hold fractions (0.75 is 75
// %), while disk_max_used_pct, cpu_usage_limit and battery_charge_min_pct hold percentages. A new
// default must use the unit that take_field stores.
void GLOBAL_PREFS::reset() {
  mod_time = 0;
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  start_hour = end_hour = 0;
  for (DAY_HOURS& day : cpu_days) day = {false, 0, 0};
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_cpus = 0;
  max_ncpus_pct = 0;
  net_start_hour = net_end_hour = 0;
  for (DAY_HOURS& day : net_days) day = {false, 0, 0};
  network_wifi_only = false;
  ram_max_used_busy_pct = 0.5;
  ram_max_used_idle_pct = 0.9;
  run_gpu_if_user_active = false;
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_max_used_pct = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
  source_project[0] = 0;
  source_scheduler[0] = 0;
  host_specific = false;
  override_file_present = false;
}

namespace {

// The defaults reading starts from: flags that count only when their
// element is present start cleared, network_wifi_only starts set.
void reset_for_reading(GLOBAL_PREFS& prefs) {
  // Three of the assignments below change what reset() left: run_if_user_active and
  // confirm_before_connecting go from true to false, and network_wifi_only from false to true. A
  // record that omits them therefore reads differently from a plain reset().
  prefs.reset();
  prefs.run_on_batteries = false;
  prefs.run_if_user_active = false;
  prefs.leave_apps_in_memory = false;
  prefs.confirm_before_connecting = false;
  prefs.hangup_if_dialed = false;
  prefs.dont_verify_images = false;
  prefs.network_wifi_only = true;
}

// One element of the record by its read rule; false when name is none of
// them.
bool take_field(XML_SCANNER& xp, GLOBAL_PREFS& p) {
  // The chain relies on each helper consuming nothing when the item is another tag, so the next
  // name can be tried. Once one matches, the function must return true, because the item has by
  // then moved on to the end tag.
  if (xp.take_double("mod_time", p.mod_time)) {
    // A time in the future, as from a host whose clock runs ahead, is brought back to the present.
    double now = now_seconds();
    if (p.mod_time > now) p.mod_time = now;
    return true;
  }
  if (xp.take_double("battery_charge_min_pct", p.battery_charge_min_pct)) return true;
  if (xp.take_double("battery_max_temperature", p.battery_max_temperature)) return true;
  if (xp.take_bool("confirm_before_connecting", p.confirm_before_connecting)) return true;
  // Zero, negative and tiny periods fall back to 60 minutes, so the stored period is never zero
  // after a read; 0.5 is kept as it is.
  if (take_mapped(xp, "cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes,
                  [](double v) { return v < 0.0001 ? 60.0 : v; })) {
    return true;
  }
  if (xp.take_double("start_hour", p.start_hour)) return true;
  if (xp.take_double("end_hour", p.end_hour)) return true;
  // The lower bound is exclusive: 0 is refused and the earlier limit stays, whereas 100 is
  // accepted.
  if (take_checked(xp, "cpu_usage_limit", p.cpu_usage_limit,
                   [](double v) { return v > 0 && v <= 100; })) {
    return true;
  }
  if (take_checked(xp, "daily_xfer_limit_mb", p.daily_xfer_limit_mb,
                   [](double v) { return v >= 0; })) {
    return true;
  }
  // Read into a local because take_int would write a negative number straight into the field; this
  // way -1 keeps the earlier period.
  int period = 0;
  if (xp.take_int("daily_xfer_period_days", period)) {
    if (period >= 0) p.daily_xfer_period_days = period;
    return true;
  }
  if (take_mapped(xp, "disk_interval", p.disk_interval, not_negative)) return true;
  if (xp.take_double("disk_max_used_gb", p.disk_max_used_gb)) return true;
  // Stays a percentage and is not clamped, unlike the RAM and VM limits below, which are divided
  // by 100.
  if (xp.take_double("disk_max_used_pct", p.disk_max_used_pct)) return true;
  if (xp.take_double("disk_min_free_gb", p.disk_min_free_gb)) return true;
  if (xp.take_bool("dont_verify_images", p.dont_verify_images)) return true;
  if (xp.take_bool("hangup_if_dialed", p.hangup_if_dialed)) return true;
  if (xp.take_double("idle_time_to_run", p.idle_time_to_run)) return true;
  if (xp.take_bool("leave_apps_in_memory", p.leave_apps_in_memory)) return true;
  if (take_mapped(xp, "max_bytes_sec_down", p.max_bytes_sec_down, not_negative)) return true;
  if (take_mapped(xp, "max_bytes_sec_up", p.max_bytes_sec_up, not_negative)) return true;
  // Here a negative count is stored first and then turned into 0, the value for which write()
  // leaves the element out.
  if (xp.take_int("max_cpus", p.max_cpus)) {
    if (p.max_cpus < 0) p.max_cpus = 0;
    return true;
  }
  // Clamped to 0 to 100 and kept as a percentage: -5 stores 0 and 150 stores 100.
  if (take_mapped(xp, "max_ncpus_pct", p.max_ncpus_pct, [](double v) {
        return v < 0 ? 0 : v > 100 ? 100 : v;
      })) {
    return true;
  }
  if (xp.take_double("net_start_hour", p.net_start_hour)) return true;
  if (xp.take_double("net_end_hour", p.net_end_hour)) return true;
  if (xp.take_bool("network_wifi_only", p.network_wifi_only)) return true;
  // An element of 50 stores 0.5, and 0 stores 1.0. write() multiplies by 100 again, so a limit
  // read as 0 is written back as 100.
  if (take_mapped(xp, "ram_max_used_busy_pct", p.ram_max_used_busy_pct, percent_or_all))
    return true;
  if (take_mapped(xp, "ram_max_used_idle_pct", p.ram_max_used_idle_pct, percent_or_all))
    return true;
  if (xp.take_bool("run_gpu_if_user_active", p.run_gpu_if_user_active)) return true;
  if (xp.take_bool("run_if_user_active", p.run_if_user_active)) return true;
  if (xp.take_bool("run_on_batteries", p.run_on_batteries)) return true;
  if (xp.take_double("suspend_cpu_usage", p.suspend_cpu_usage)) return true;
  if (xp.take_double("suspend_if_no_recent_input", p.suspend_if_no_recent_input)) return true;
  // Divided without the special case of the RAM limits: 0 stays 0 here and does not become 100 %.
  if (take_mapped(xp, "vm_max_used_pct", p.vm_max_used_pct, [](double v) { return v / 100; })) {
    return true;
  }
  if (take_mapped(xp, "work_buf_additional_days", p.work_buf_additional_days, not_negative)) {
    return true;
  }
  if (take_mapped(xp, "work_buf_min_days", p.work_buf_min_days, not_negative)) return true;
  // sizeof gives the capacity, so these two fields must stay arrays; with a pointer it would be
  // the size of the pointer.
  if (take_field_text(xp, "source_project", p.source_project, sizeof p.source_project)) return true;
  if (take_field_text(xp, "source_scheduler", p.source_scheduler, sizeof p.source_scheduler))
    return true;
  if (xp.take_bool("host_specific", p.host_specific)) return true;
  // Tells parse() that nothing here took the item, so it skips the whole element.
  return false;
}

}  // namespace

// Reads the general settings until a venue of the wanted name appears, then starts over from the
// defaults and reads that venue alone. With venue "home", settings before the "home" block are
// dropped, a "work" block is passed over, and the end of "home" returns 0 with the rest of the
// record unread. Without a match the general settings stand and found_venue stays false. venue
// must not be null, as it goes to strcmp.
int GLOBAL_PREFS::parse(XML_SCANNER& xp, const char* venue, bool& found_venue) {
  reset_for_reading(*this);
  found_venue = false;
  bool in_wanted_venue = false;
  bool in_other_venue = false;
  char attributes[256];
  while (true) {
    // Emptied before each read, so the attributes of an earlier tag cannot be taken for those of
    // this one.
    attributes[0] = 0;
    if (xp.next_item(attributes, sizeof attributes)) return ERR_XML_SYNTAX;
    if (!xp.item_is_tag) continue;
    // Tested before the venue checks, so the closing tag ends the record even inside a venue that
    // is being passed over.
    if (xp.item_is("/global_preferences")) return 0;
    if (xp.item_is("/venue")) {
      if (in_wanted_venue) return 0;
      in_other_venue = false;
      continue;
    }
    // Must come after the two end tag tests, or the end of an unwanted venue would go unnoticed
    // and the settings after it would be lost.
    if (in_other_venue) continue;
    // "/venue" has been handled above, so a tag containing "venue" is taken as the start of a
    // block. Its name is compared exactly, including case.
    if (strstr(xp.item, "venue")) {
      char name[256];
      attribute_value(attributes, "name", name, sizeof name);
      if (strcmp(name, venue) == 0) {
        // The venue replaces the general settings rather than adding to them: what was read so far
        // goes back to the defaults, the day tables, mod_time and source texts included.
        reset_for_reading(*this);
        found_venue = true;
        in_wanted_venue = true;
      } else {
        in_other_venue = true;
      }
      continue;
    }
    // Lets the caller hand over the scanner either before or after the opening tag.
    if (xp.item_is("global_preferences")) continue;
    if (xp.item_is("day_prefs")) {
      // A day entry without a usable day is dropped; the rest stands.
      parse_day(xp, cpu_days, net_days);
      continue;
    }
    if (take_field(xp, *this)) continue;
    // Skips nested elements too, so a known name inside an unknown element is not taken for a
    // setting. Unlike in parse_day, nothing is written to stderr.
    xp.skip_element(xp.item, false, "GLOBAL_PREFS::parse_override");
  }
}

// The arguments must keep the order and types of the conversions in the format: %f for doubles, %d
// for integers, flags turned into 1 or 0. The VM and RAM fractions are multiplied by 100 to undo
// the division in take_field, so 0.75 is written as 75.000000 and reads back as 0.75.
void GLOBAL_PREFS::write(TEXT_STREAM& out) const {
  out.stream_printf(
      "<global_preferences>\n"
      "   <source_project>%s</source_project>\n"
      "   <mod_time>%f</mod_time>\n"
      "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
      "   <battery_max_temperature>%f</battery_max_temperature>\n"
      "   <run_on_batteries>%d</run_on_batteries>\n"
      "   <run_if_user_active>%d</run_if_user_active>\n"
      "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
      "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
      "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
      "   <start_hour>%f</start_hour>\n"
      "   <end_hour>%f</end_hour>\n"
      "   <net_start_hour>%f</net_start_hour>\n"
      "   <net_end_hour>%f</net_end_hour>\n"
      "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
      "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
      "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
      "   <dont_verify_images>%d</dont_verify_images>\n"
      "   <work_buf_min_days>%f</work_buf_min_days>\n"
      "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
      "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
      "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
      "   <disk_interval>%f</disk_interval>\n"
      "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
      "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
      "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
      "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
      "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
      "   <idle_time_to_run>%f</idle_time_to_run>\n"
      "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
      "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
      "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
      "   <override_file_present>%d</override_file_present>\n"
      "   <network_wifi_only>%d</network_wifi_only>\n",
      source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
      run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
      suspend_if_no_recent_input, suspend_cpu_usage, start_hour, end_hour, net_start_hour,
      net_end_hour, leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0,
      hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0, work_buf_min_days,
      work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes, disk_interval,
      disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_max_used_pct * 100,
      ram_max_used_busy_pct * 100, ram_max_used_idle_pct * 100, idle_time_to_run, max_bytes_sec_up,
      max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
      override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
  // Left out when 0; a reader starts from 0, so the absent element gives the same value.
  if (max_cpus) out.stream_printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
  for (int day = 0; day < 7; day++) {
    // Days with neither entry are omitted, and a reader finds them cleared by reset().
    if (!cpu_days[day].present && !net_days[day].present) continue;
    out.stream_printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    // Each pair is written only when present. A day with network hours alone gets no start_hour or
    // end_hour, so parse_day leaves its CPU entry unset.
    if (cpu_days[day].present) {
      // Day hours keep two decimals, against six for the general hours above: 7.5 becomes 7.50,
      // and 8.333 comes back as 8.33.
      out.stream_printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                        cpu_days[day].start_hour, cpu_days[day].end_hour);
    }
    if (net_days[day].present) {
      out.stream_printf(
          "      <net_start_hour>%.02f</net_start_hour>\n      "
          "<net_end_hour>%.02f</net_end_hour>\n",
          net_days[day].start_hour, net_days[day].end_hour);
    }
    out.stream_printf("   </day_prefs>\n");
  }
  // parse() needs this tag to return 0; without it, the end of the input would give
  // ERR_XML_SYNTAX.
  out.stream_printf("</global_preferences>\n");
}
