// The client's init data: reset, copy, parser and writer of
// TASK_INIT_DATA, and soft-link resolution for task files.
#include "runtime/init_data.h"

#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/text_format.h"
#include "lib/text_stream.h"
#include "lib/time_process.h"
#include "lib/xml_lines.h"
#include "lib/xml_scanner.h"

// Holds the client's init data in one record, loads it from XML, writes it out again, and finds
// the real path behind a task file's name. The parser checks the root tag, resets the record, then
// sends each element to a nested record's reader, to the line copier for the project preferences,
// or to the table of plain fields. The preferences text is the one buffer the record frees by
// hand, so the constructors set its pointer to null before reset or copy_from can free it. A new
// field has to be added by hand to reset, copy, reader and writer.
TASK_INIT_DATA::TASK_INIT_DATA() : project_preferences(nullptr) { reset(); }

// The text comes from C allocation such as strdup, so it goes back through free and not delete. A
// null pointer is fine here.
TASK_INIT_DATA::~TASK_INIT_DATA() { free(project_preferences); }

// copy_from frees the old preferences, so the pointer must already be null in a record that is
// still being built.
TASK_INIT_DATA::TASK_INIT_DATA(const TASK_INIT_DATA& other) : project_preferences(nullptr) {
  reset();
  copy_from(other);
}

TASK_INIT_DATA& TASK_INIT_DATA::operator=(const TASK_INIT_DATA& other) {
  copy_from(other);
  return *this;
}

// The preferences pointer must be null or owned on entry. It is set to null after the free, so a
// second reset or the destructor does not release the same memory again.
void TASK_INIT_DATA::reset() {
  major_version = minor_version = release = app_version = 0;
  app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
  free(project_preferences);
  project_preferences = nullptr;
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = project_dir[0] = quarn_dir[0] = 0;
  wu_name[0] = result_name[0] = authenticator[0] = 0;
  slot = 0;
  client_pid = 0;
  user_total_credit = user_expavg_credit = host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.reset();
  proxy_info.reset();
  global_prefs.reset();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = fraction_done_end = 0;
  gpu_type[0] = 0;
  // The two device indexes start at -1 and not 0, so an element absent from the file can be told
  // from index 0.
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

void TASK_INIT_DATA::copy_from(const TASK_INIT_DATA& o) {
  // Without this test a self-assignment would free the preferences and then duplicate the freed
  // text.
  if (&o == this) return;
#define COPY(field) field = o.field
// sizeof gives the full size only because the fields are arrays; a field changed to a pointer
// would be cut to the pointer's size.
#define COPY_TEXT(field) copy_bounded(field, o.field, sizeof field)
  COPY(major_version);
  COPY(minor_version);
  COPY(release);
  COPY(app_version);
  COPY_TEXT(app_name);
  COPY_TEXT(symstore);
  COPY_TEXT(acct_mgr_url);
  // Each record gets its own duplicate. Copying the pointer alone would make both destructors free
  // the same memory.
  free(project_preferences);
  project_preferences = o.project_preferences ? strdup(o.project_preferences) : nullptr;
  COPY(userid);
  COPY(teamid);
  COPY(hostid);
  COPY_TEXT(user_name);
  COPY_TEXT(team_name);
  COPY_TEXT(project_dir);
  COPY_TEXT(quarn_dir);
  COPY_TEXT(wu_name);
  COPY_TEXT(result_name);
  COPY_TEXT(authenticator);
  COPY(slot);
  COPY(client_pid);
  COPY(user_total_credit);
  COPY(user_expavg_credit);
  COPY(host_total_credit);
  COPY(host_expavg_credit);
  COPY(resource_share_fraction);
  // The three nested records hold only numbers, flags and fixed arrays, so plain assignment copies
  // them whole.
  COPY(host_info);
  COPY(proxy_info);
  COPY(global_prefs);
  COPY(starting_elapsed_time);
  COPY(using_sandbox);
  COPY(vm_extensions_disabled);
  COPY(rsc_fpops_est);
  COPY(rsc_fpops_bound);
  COPY(rsc_memory_bound);
  COPY(rsc_disk_bound);
  COPY(computation_deadline);
  COPY(fraction_done_start);
  COPY(fraction_done_end);
  COPY_TEXT(gpu_type);
  COPY(gpu_device_num);
  COPY(gpu_opencl_dev_index);
  COPY(gpu_usage);
  COPY(ncpus);
  COPY(vbox_window);
  // The list replaces the one held here, although reset leaves the list alone.
  COPY(app_files);
  COPY(checkpoint_period);
  COPY(shm_key);
  COPY(wu_cpu_time);
#undef COPY
#undef COPY_TEXT
}

namespace {

// One element of the record's own fields; false when the item is none.
bool take_own_field(XML_SCANNER& xp, TASK_INIT_DATA& d) {
#define INT(field) \
  if (xp.take_int(#field, d.field)) return true
#define DOUBLE(field) \
  if (xp.take_double(#field, d.field)) return true
#define BOOL(field) \
  if (xp.take_bool(#field, d.field)) return true
#define TEXT(field) \
  if (take_field_text(xp, #field, d.field, sizeof d.field)) return true
  INT(major_version);
  INT(minor_version);
  INT(release);
  INT(app_version);
  TEXT(app_name);
  TEXT(symstore);
  TEXT(acct_mgr_url);
  INT(userid);
  INT(teamid);
  INT(hostid);
  // The client escapes these twice.
  if (take_field_text(xp, "user_name", d.user_name, sizeof d.user_name)) {
    // Removes the second level of escaping in place. The cut to the field's size came earlier, so
    // a long name with entities ends up shorter than 255 characters.
    unescape_xml_text(d.user_name);
    return true;
  }
  if (take_field_text(xp, "team_name", d.team_name, sizeof d.team_name)) {
    unescape_xml_text(d.team_name);
    return true;
  }
  TEXT(project_dir);
  TEXT(quarn_dir);
  TEXT(wu_name);
  TEXT(result_name);
  TEXT(authenticator);
  INT(slot);
  INT(client_pid);
  DOUBLE(user_total_credit);
  DOUBLE(user_expavg_credit);
  DOUBLE(host_total_credit);
  DOUBLE(host_expavg_credit);
  DOUBLE(resource_share_fraction);
  DOUBLE(starting_elapsed_time);
  BOOL(using_sandbox);
  BOOL(vm_extensions_disabled);
  DOUBLE(rsc_fpops_est);
  DOUBLE(rsc_fpops_bound);
  DOUBLE(rsc_memory_bound);
  DOUBLE(rsc_disk_bound);
  DOUBLE(computation_deadline);
  DOUBLE(fraction_done_start);
  DOUBLE(fraction_done_end);
  TEXT(gpu_type);
  INT(gpu_device_num);
  INT(gpu_opencl_dev_index);
  DOUBLE(gpu_usage);
  DOUBLE(ncpus);
  BOOL(vbox_window);
  DOUBLE(checkpoint_period);
  INT(shm_key);
  DOUBLE(wu_cpu_time);
#undef INT
#undef DOUBLE
#undef BOOL
#undef TEXT
  // Tells the parser that no field took the element, so it can skip it whole.
  return false;
}

}  // namespace

int parse_init_data_file(FILE* file, TASK_INIT_DATA& d) {
  TEXT_STREAM in;
  in.attach_file(file);
  XML_SCANNER xp(in);
  // The root tag is checked before the reset, so a file without it leaves the caller's record
  // unchanged.
  if (!xp.expect_root("app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n", format_timestamp(now_seconds()));
    return ERR_XML_SYNTAX;
  }
  // The nested readers for the host and proxy do not reset themselves; this call gives them their
  // defaults.
  d.reset();
  d.fraction_done_start = 0;
  // reset leaves the end at 0. Setting 1 here makes a file without the two elements mean the full
  // range from 0 to 1.
  d.fraction_done_end = 1;
  while (true) {
    // True means the input ended. A file cut short is an error even if the fields wanted were
    // already read.
    if (xp.next_item()) {
      fprintf(stderr, "%s: parse_init_data_file: no end tag\n", format_timestamp(now_seconds()));
      return ERR_XML_SYNTAX;
    }
    // Stray text is reported and passed over; it does not fail the parse.
    if (!xp.item_is_tag) {
      fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", format_timestamp(now_seconds()),
              xp.item);
      continue;
    }
    if (xp.item_is("/app_init_data")) return 0;
    if (xp.item_is("project_preferences")) {
      // A repeated element replaces the earlier text instead of leaking it.
      free(d.project_preferences);
      d.project_preferences = nullptr;
      // The element is kept whole, tags and all, read line by line from
      // the file itself.
      int retval = copy_element_lines(file, "project_preferences", d.project_preferences);
      // The line copier reads from the same FILE as the scanner, so the scanner must not have read
      // past the start tag, or the first lines would be lost.
      if (retval) return retval;
      continue;
    }
    if (xp.item_is("global_preferences")) {
      bool found_venue = false;
      int retval = d.global_prefs.parse(xp, "", found_venue);
      if (retval) return retval;
      continue;
    }
    if (xp.item_is("host_info")) {
      // The result is not needed: this reader fails only at the end of the input, which the loop's
      // next read meets as well and reports. The proxy reader below works the same way.
      d.host_info.parse(xp);
      continue;
    }
    if (xp.item_is("proxy_info")) {
      d.proxy_info.parse(xp);
      continue;
    }
    if (take_own_field(xp, d)) continue;
    // Skipping the whole element keeps its children from being taken for fields: a "slot" inside
    // an unknown element must not overwrite d.slot. The app_file entries end up here too.
    xp.skip_element(xp.item, false, "parse_init_data_file");
  }
}

// Texts that are empty are mostly left out, while numbers are written even when zero. The reader
// chooses by tag, so the order of the elements does not matter to it.
int write_init_data_file(FILE* file, const TASK_INIT_DATA& d) {
  TEXT_STREAM out;
  out.attach_file(file);
  out.stream_printf(
      "<app_init_data>\n"
      "<major_version>%d</major_version>\n"
      "<minor_version>%d</minor_version>\n"
      "<release>%d</release>\n"
      "<app_version>%d</app_version>\n"
      "<userid>%d</userid>\n"
      "<teamid>%d</teamid>\n"
      "<hostid>%d</hostid>\n",
      d.major_version, d.minor_version, d.release, d.app_version, d.userid, d.teamid, d.hostid);
  if (d.app_name[0]) out.stream_printf("<app_name>%s</app_name>\n", d.app_name);
  if (d.symstore[0]) out.stream_printf("<symstore>%s</symstore>\n", d.symstore);
  if (d.acct_mgr_url[0]) out.stream_printf("<acct_mgr_url>%s</acct_mgr_url>\n", d.acct_mgr_url);
  if (d.project_preferences && d.project_preferences[0]) {
    // The test above rules out an empty text, so length is at least 1 and length - 1 cannot wrap
    // round. A text "a" gets a line feed added, "a\n" does not.
    size_t length = strlen(d.project_preferences);
    // The end tag must stand on a line of its own to be read back.
    out.stream_printf("<project_preferences>\n%s%s</project_preferences>\n", d.project_preferences,
                      d.project_preferences[length - 1] == '\n' ? "" : "\n");
  }
  if (d.team_name[0]) {
    out.stream_printf("<team_name>%s</team_name>\n", escape_xml_text(d.team_name).c_str());
  }
  if (d.user_name[0]) {
    out.stream_printf("<user_name>%s</user_name>\n", escape_xml_text(d.user_name).c_str());
  }
  if (d.project_dir[0]) out.stream_printf("<project_dir>%s</project_dir>\n", d.project_dir);
  if (d.quarn_dir[0]) out.stream_printf("<quarn_dir>%s</quarn_dir>\n", d.quarn_dir);
  if (d.authenticator[0]) out.stream_printf("<authenticator>%s</authenticator>\n", d.authenticator);
  if (d.wu_name[0]) out.stream_printf("<wu_name>%s</wu_name>\n", d.wu_name);
  if (d.result_name[0]) out.stream_printf("<result_name>%s</result_name>\n", d.result_name);
  // Values are matched to tags by position alone, so a tag added or moved here needs the same
  // change in the argument list.
  out.stream_printf(
      "<shm_key>%d</shm_key>\n"
      "<slot>%d</slot>\n"
      "<client_pid>%d</client_pid>\n"
      "<wu_cpu_time>%f</wu_cpu_time>\n"
      "<starting_elapsed_time>%f</starting_elapsed_time>\n"
      "<using_sandbox>%d</using_sandbox>\n"
      "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
      "<user_total_credit>%f</user_total_credit>\n"
      "<user_expavg_credit>%f</user_expavg_credit>\n"
      "<host_total_credit>%f</host_total_credit>\n"
      "<host_expavg_credit>%f</host_expavg_credit>\n"
      "<resource_share_fraction>%f</resource_share_fraction>\n"
      "<checkpoint_period>%f</checkpoint_period>\n"
      "<fraction_done_start>%f</fraction_done_start>\n"
      "<fraction_done_end>%f</fraction_done_end>\n"
      "<gpu_type>%s</gpu_type>\n"
      "<gpu_device_num>%d</gpu_device_num>\n"
      "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
      "<gpu_usage>%f</gpu_usage>\n"
      "<ncpus>%f</ncpus>\n"
      "<rsc_fpops_est>%f</rsc_fpops_est>\n"
      "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
      "<rsc_memory_bound>%f</rsc_memory_bound>\n"
      "<rsc_disk_bound>%f</rsc_disk_bound>\n"
      "<computation_deadline>%f</computation_deadline>\n"
      "<vbox_window>%d</vbox_window>\n",
      d.shm_key, d.slot, d.client_pid, d.wu_cpu_time, d.starting_elapsed_time,
      d.using_sandbox ? 1 : 0, d.vm_extensions_disabled ? 1 : 0, d.user_total_credit,
      d.user_expavg_credit, d.host_total_credit, d.host_expavg_credit, d.resource_share_fraction,
      d.checkpoint_period, d.fraction_done_start, d.fraction_done_end, d.gpu_type, d.gpu_device_num,
      d.gpu_opencl_dev_index, d.gpu_usage, d.ncpus, d.rsc_fpops_est, d.rsc_fpops_bound,
      d.rsc_memory_bound, d.rsc_disk_bound, d.computation_deadline, d.vbox_window ? 1 : 0);
  // Both options are on, so the init data carries the domain name and address.
  d.host_info.write(out, true, true);
  d.proxy_info.write(out);
  d.global_prefs.write(out);
  for (const std::string& name : d.app_files) {
    out.stream_printf("<app_file>%s</app_file>\n", name.c_str());
  }
  out.stream_printf("</app_init_data>\n");
  // The stream's error flag stays set once a write has failed, so one test at the end also covers
  // earlier writes.
  return ferror(file) ? ERR_FWRITE : 0;
}

// The logical name is copied to the buffer first, as the answer for each later return that finds
// no link. The null test has to come before that copy.
int resolve_soft_link(const char* logical_name, char* buffer, int size) {
  if (!logical_name) return ERR_NULL_POINTER;
  copy_bounded(buffer, logical_name, size);
  // A symbolic link is opened as it is.
  if (is_symlink(logical_name)) return 0;
  FILE* file = fopen_retry(logical_name, "r");
  // A file that cannot be opened is not an error; the caller gets the plain name, which also
  // serves for a file yet to be created.
  if (!file) return 0;
  char line[512];
  // Only the first line is read, up to 511 characters. An empty file gives null and counts as a
  // plain file.
  char* got = fgets(line, sizeof line, file);
  fclose(file);
  char target[4096];
  if (got && line_text_value(line, "<soft_link>", target, sizeof target)) {
    // A first line "<soft_link>../data/in.txt</soft_link>" puts "../data/in.txt" in the buffer.
    // The target is not opened, so a link to another soft-link file is followed one step only.
    copy_bounded(buffer, target, size);
  }
  return 0;
}

// result changes only on success; after a null logical name it keeps its old text.
int resolve_soft_link(const char* logical_name, std::string& result) {
  char buffer[4096];
  int retval = resolve_soft_link(logical_name, buffer, sizeof buffer);
  if (retval == 0) result = buffer;
  return retval;
}
