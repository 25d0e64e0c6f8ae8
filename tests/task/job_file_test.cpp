// The job description parser against a table of documents, its error
// codes, and the lines it logs for what it does not understand.
#include "task/job_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "tests/support/slot_directory.h"

namespace {

// Every field of the record in one text, so that a wrong field shows in a
// readable difference.
std::string describe(const VBOX_JOB& job) {
  // The tests compare records through this text, so a field missing here could go wrong without a
  // failure. A field added to VBOX_JOB needs a line here too. The problems list is left out on
  // purpose of the comparison: TableOfDocuments checks it by itself. Flags print as 0 or 1, and a
  // floating-point value with the stream's default six significant digits, so expected values
  // should be short ones such as 60.5.
  std::ostringstream out;
  out << "os_name=" << job.os_name << "\n"
      << "vm_disk_controller_type=" << job.vm_disk_controller_type << "\n"
      << "vm_disk_controller_model=" << job.vm_disk_controller_model << "\n"
      << "memory_size_mb=" << job.memory_size_mb << "\n"
      << "enable_vesk_dataformat=" << job.enable_vesk_dataformat << "\n"
      << "enable_isocontextualization=" << job.enable_isocontextualization << "\n"
      << "enable_cache_disk=" << job.enable_cache_disk << "\n"
      << "enable_network=" << job.enable_network << "\n"
      << "network_bridged_mode=" << job.network_bridged_mode << "\n"
      << "enable_shared_directory=" << job.enable_shared_directory << "\n"
      << "enable_scratch_directory=" << job.enable_scratch_directory << "\n"
      << "enable_floppyio=" << job.enable_floppyio << "\n"
      << "enable_remotedesktop=" << job.enable_remotedesktop << "\n"
      << "enable_kelm=" << job.enable_kelm << "\n"
      << "enable_graphics_support=" << job.enable_graphics_support << "\n"
      << "enable_vm_savestate_usage=" << job.enable_vm_savestate_usage << "\n"
      << "disable_automatic_checkpoints=" << job.disable_automatic_checkpoints << "\n"
      << "job_duration=" << job.job_duration << "\n"
      << "fraction_done_filename=" << job.fraction_done_filename << "\n"
      << "heartbeat_filename=" << job.heartbeat_filename << "\n"
      << "minimum_heartbeat_interval=" << job.minimum_heartbeat_interval << "\n"
      << "pf_guest_port=" << job.pf_guest_port << "\n"
      << "pf_host_port=" << job.pf_host_port << "\n";
  // One line per rule makes the number and the order of the rules part of the comparison. nports
  // is printed as well, so a rule that came out of a range must hold the same nports as one built
  // by rule().
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
    out << "port_forward=" << pf.host_port << "->" << pf.guest_port << " remote=" << pf.is_remote
        << " nports=" << pf.nports << "\n";
  }
  out << "minimum_checkpoint_interval=" << job.minimum_checkpoint_interval << "\n";
  out << "state_poll_interval=" << job.state_poll_interval << "\n";
  // An empty list prints nothing, while an entry that is the empty string still prints its label.
  // A list holding one empty name therefore differs from an empty list.
  for (const std::string& name : job.copy_to_shared) out << "copy_to_shared=" << name << "\n";
  for (const std::string& name : job.trickle_trigger_files)
    out << "trickle_trigger_file=" << name << "\n";
  // The two flags are printed with the name, so an expected entry that sets just the file also
  // states that the parser leaves reported and ignore at their defaults.
  for (const INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
    out << "intermediate_upload_file=" << upload.file << " reported=" << upload.reported
        << " ignore=" << upload.ignore << "\n";
  }
  out << "completion_trigger_file=" << job.completion_trigger_file << "\n"
      << "temporary_exit_trigger_file=" << job.temporary_exit_trigger_file << "\n";
  return out.str();
}

// Builds a rule as it stands in the record after expansion. nports is left at its default, because
// a range of n ports is expected as n separate rules and not as one rule with a count.
VBOX_PORT_FORWARD rule(int host_port, int guest_port, bool is_remote = false) {
  VBOX_PORT_FORWARD pf;
  pf.host_port = host_port;
  pf.guest_port = guest_port;
  pf.is_remote = is_remote;
  return pf;
}

// A document, what parsing it gives, and every line it logs about it:
// each problem is one WARNING line (the field keeps its value) or one ERROR
// line (the job is refused).
struct JOB_CASE {
  // Shown by SCOPED_TRACE with a failure. The cases share one loop, so this text is what tells
  // them apart.
  const char* what;
  const char* document;
  // What parse_file() returns. Warnings go with 0; a refused job gives ERR_INVALID_PARAM and a
  // document that is cut off or has the wrong root gives ERR_XML_SYNTAX.
  int result;
  // Applied to a fresh VBOX_JOB, so a case states just what differs from the defaults. It is
  // compared for failing documents too, and then describes what the record holds after the
  // failure.
  std::function<void(VBOX_JOB&)> expect;  // changes to a default record
  // Written without the log's time stamp prefix. The same list is checked twice, against the
  // record's problems and against the captured log, so an empty list also demands a silent parse.
  std::vector<std::string> lines;         // the problem lines, in order
};

// Each case is parsed into its own record, so cases do not depend on each other and a new one can
// go anywhere. Elements that depend on a flag, such as a guest file name on
// enable_shared_directory, are given with that flag where the case is about something else;
// without it the parser would have more to report.
const JOB_CASE JOB_CASES[] = {
    {"empty element gives the defaults", "<vbox_job>\n</vbox_job>\n", 0, [](VBOX_JOB&) {}, {}},
    {"every single-valued field",
     "<?xml version=\"1.0\"?>\n"
     "<!-- written by the project -->\n"
     "<vbox_job>\n"
     "  <os_name>Linux26_64</os_name>\n"
     "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
     "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
     "  <memory_size_mb>2048</memory_size_mb>\n"
     "  <enable_vesk_dataformat/>\n"
     "  <enable_isocontextualization/>\n"
     "  <enable_cache_disk/>\n"
     "  <enable_network/>\n"
     "  <network_bridged_mode/>\n"
     "  <enable_shared_directory/>\n"
     "  <enable_scratch_directory/>\n"
     "  <enable_floppyio/>\n"
     "  <enable_remotedesktop/>\n"
     "  <enable_kelm/>\n"
     "  <enable_graphics_support/>\n"
     "  <enable_vm_savestate_usage/>\n"
     "  <disable_automatic_checkpoints/>\n"
     "  <job_duration>86400</job_duration>\n"
     "  <fraction_done_filename>progress</fraction_done_filename>\n"
     "  <heartbeat_filename>heartbeat</heartbeat_filename>\n"
     "  <minimum_heartbeat_interval>60.5</minimum_heartbeat_interval>\n"
     "  <pf_guest_port>80</pf_guest_port>\n"
     "  <pf_host_port>7000</pf_host_port>\n"
     "  <minimum_checkpoint_interval>1200</minimum_checkpoint_interval>\n"
     "  <completion_trigger_file>finished</completion_trigger_file>\n"
     "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
     "</vbox_job>\n",
     0,
     [](VBOX_JOB& job) {
       job.os_name = "Linux26_64";
       job.vm_disk_controller_type = "sata";
       job.vm_disk_controller_model = "IntelAHCI";
       job.memory_size_mb = 2048;
       // The cache disk is set along with the ISO boot, the ports with the network, and the file
       // names with the shared directory. With these combinations satisfied, the document gives a
       // single warning, the one about the fraction done file.
       job.enable_vesk_dataformat = job.enable_isocontextualization = job.enable_cache_disk = true;
       job.enable_network = job.network_bridged_mode = job.enable_shared_directory = true;
       job.enable_scratch_directory = job.enable_floppyio = job.enable_remotedesktop = true;
       job.enable_kelm = job.enable_graphics_support = job.enable_vm_savestate_usage = true;
       job.disable_automatic_checkpoints = true;
       job.job_duration = 86400;
       job.fraction_done_filename = "progress";
       job.heartbeat_filename = "heartbeat";
       job.minimum_heartbeat_interval = 60.5;
       job.pf_guest_port = 80;
       job.pf_host_port = 7000;
       job.minimum_checkpoint_interval = 1200;
       job.completion_trigger_file = "finished";
       job.temporary_exit_trigger_file = "later";
     },
     {"WARNING: Job file: line 22: <fraction_done_filename> 'progress' is not read: with "
      "<job_duration> set, the fraction done is the elapsed time over the duration."}},
    {"flags: 0 is false, 1, 0x10 and both empty-element forms are true",
     "<vbox_job><enable_network>0</enable_network><enable_floppyio>1</enable_floppyio>"
     "<enable_kelm />"
     "<enable_graphics_support>0x10</enable_graphics_support></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // enable_network is not listed because its value 0 leaves it false. 0x10 is 16, and a
       // number other than zero sets the flag.
       job.enable_floppyio = true;
       job.enable_kelm = true;
       job.enable_graphics_support = true;
     },
     {}},
    {"integers take hexadecimal and octal",
     "<vbox_job><enable_network/><pf_host_port>0x1F90</pf_host_port>"
     "<pf_guest_port>010</pf_guest_port></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // The ports need the network flag, or the parser would have something to say about them.
       // 0x1F90 is 4096 + 3840 + 144 = 8080, and the leading zero makes 010 octal, which is 8 and
       // not 10.
       job.enable_network = true;
       job.pf_host_port = 8080;
       job.pf_guest_port = 8;
     },
     {}},
    {"start tag followed by its end tag gives 0 for numbers and the empty string",
     "<vbox_job><minimum_checkpoint_interval></minimum_checkpoint_interval>"
     "<pf_host_port></pf_host_port><vm_disk_controller_type></vm_disk_controller_type>"
     "<os_name/></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // Both values are set explicitly, as an empty value replaces the default here. pf_host_port
       // and os_name need no line, since 0 and the empty string are what they hold anyway. An
       // empty pair of tags is accepted for a number without a warning, unlike the form
       // <job_duration/> in a later case, which is reported and leaves the field alone.
       job.minimum_checkpoint_interval = 0;
       job.vm_disk_controller_type = "";
     },
     {}},
    {"strings are trimmed and entities resolved",
     "<vbox_job><vm_disk_controller_model>\n   Other &amp; &lt;new&gt;  \n"
     "</vm_disk_controller_model></vbox_job>",
     0,
     [](VBOX_JOB& job) { job.vm_disk_controller_model = "Other & <new>"; },
     {}},
    {"a later occurrence overrides an earlier one, and says so",
     "<vbox_job>\n<memory_size_mb>512</memory_size_mb>\n<memory_size_mb>1024</memory_size_mb>\n"
     "<os_name>Linux</os_name><os_name>Linux26</os_name></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       job.memory_size_mb = 1024;
       job.os_name = "Linux26";
     },
     {"WARNING: Job file: line 3: <memory_size_mb> is given again (first on line 2); the last "
      "usable value is the one used.",
      "WARNING: Job file: line 4: <os_name> is given again (first on line 4); the last usable "
      "value "
      "is the one used."}},
    {"repeated elements append in file order",
     "<vbox_job><enable_shared_directory/><copy_to_shared>input.tar.gz</copy_to_shared>"
     "<trickle_trigger_file>t1</trickle_trigger_file><copy_to_shared>run.sh</copy_to_shared>"
     "<intermediate_upload_file>partial.out</intermediate_upload_file>"
     "<trickle_trigger_file>t2</trickle_trigger_file>"
     "<intermediate_upload_file>log.txt</intermediate_upload_file></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // The three lists are interleaved in the document, and each must keep its own order:
       // input.tar.gz stays ahead of run.sh although a trickle trigger stands between them.
       job.enable_shared_directory = true;
       job.copy_to_shared = {"input.tar.gz", "run.sh"};
       job.trickle_trigger_files = {"t1", "t2"};
       // Entries made by resize() have default flags, so the case also checks that a bare file
       // name sets neither reported nor ignore.
       job.intermediate_upload_files.resize(2);
       job.intermediate_upload_files[0].file = "partial.out";
       job.intermediate_upload_files[1].file = "log.txt";
     },
     {}},
    {"a port range expands into single rules",
     "<vbox_job><enable_network/><port_forward><host_port>7000</host_port><guest_port>80"
     "</guest_port><nports>2</nports></port_forward></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       job.enable_network = true;
       // Host and guest port advance together: 7000 goes to 80 and 7001 to 81. The element's
       // nports of 2 is used up by the expansion and must not show in the rules.
       job.port_forwards = {rule(7000, 80), rule(7001, 81)};
     },
     {}},
    {"a rule without nports, remote",
     "<vbox_job><enable_network/><port_forward><is_remote/><host_port>8000</host_port>"
     "<guest_port>22</guest_port></port_forward></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       job.enable_network = true;
       // Leaving nports out means one port. is_remote stands ahead of the ports here, so the
       // result must not depend on the order of the elements inside the rule.
       job.port_forwards = {rule(8000, 22, true)};
     },
     {}},
    {"a range keeps is_remote on every rule",
     "<vbox_job><enable_network/><port_forward><nports>3</nports><is_remote>1</is_remote>"
     "<guest_port>5900</guest_port><host_port>15900</host_port></port_forward></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       job.enable_network = true;
       // nports and is_remote come before the ports in this document, so the rules cannot be made
       // until the whole element is read. The last of the three is 15900 + 2 to 5900 + 2, and each
       // copy carries is_remote.
       job.port_forwards = {rule(15900, 5900, true), rule(15901, 5901, true),
                            rule(15902, 5902, true)};
     },
     {}},

    // --- problems: one line each, naming the element, what it held and what is used ---
    {"a misspelt element is one line with the nearest known name",
     "<vbox_job><completion_trigger_fle>done</completion_trigger_fle><os_name>Linux</os_name></"
     "vbox_job>",
     0,
     [](VBOX_JOB& job) { job.os_name = "Linux"; },
     {"WARNING: Job file: line 1: unknown element <completion_trigger_fle> (holding 'done') in "
      "<vbox_job> "
      "ignored; "
      "did you mean <completion_trigger_file>?"}},
    {"an unknown element like no known one, empty and nested",
     "<vbox_job><colour>red</colour><flavour/><outer><inner>1</inner></outer><os_name>Linux</"
     "os_name></"
     "vbox_job>",
     0,
     [](VBOX_JOB& job) { job.os_name = "Linux"; },
     {"WARNING: Job file: line 1: unknown element <colour> (holding 'red') in <vbox_job> ignored.",
      "WARNING: Job file: line 1: unknown element <flavour> in <vbox_job> ignored.",
      "WARNING: Job file: line 1: unknown element <outer> (which holds the element <inner>, where "
      "a value "
      "belongs) in "
      "<vbox_job> ignored."}},
    {"a number that is not one keeps the field",
     "<vbox_job><memory_size_mb>lots</memory_size_mb><job_duration>100</job_duration></vbox_job>",
     0,
     [](VBOX_JOB& job) { job.job_duration = 100; },
     {"WARNING: Job file: line 1: <memory_size_mb> holds 'lots', which is not a number; "
      "memory_size_mb "
      "stays 0."}},
    {"a later bad value keeps the earlier good one",
     "<vbox_job><minimum_checkpoint_interval>900</minimum_checkpoint_interval>"
     "<minimum_checkpoint_interval>15 min</minimum_checkpoint_interval></vbox_job>",
     0,
     [](VBOX_JOB& job) { job.minimum_checkpoint_interval = 900; },
     {"WARNING: Job file: line 1: <minimum_checkpoint_interval> holds '15 min', which is not a "
      "number; "
      "minimum_checkpoint_interval stays 900.",
      "WARNING: Job file: line 1: <minimum_checkpoint_interval> is given again (first on line 1); "
      "the last usable value is the one used."}},
    {"an integer out of range and an empty number",
     "<vbox_job><pf_guest_port>99999999999</pf_guest_port><job_duration/></vbox_job>",
     0,
     [](VBOX_JOB&) {},
     {"WARNING: Job file: line 1: <pf_guest_port> holds '99999999999', which is not a whole number "
      "from "
      "-2147483648 "
      "to 2147483647; pf_guest_port stays 0.",
      "WARNING: Job file: line 1: <job_duration> is empty, which is not a number; job_duration "
      "stays 0."}},
    {"true and false are flags, as are start and end tag alone",
     "<vbox_job><enable_network>true</enable_network><enable_floppyio>False</enable_floppyio>"
     "<enable_kelm></enable_kelm></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // enable_floppyio holds 'False' and stays false, which shows that case does not matter.
       // enable_kelm is an empty pair of tags: for a flag its presence means true, where the same
       // form gives 0 for a number.
       job.enable_network = true;
       job.enable_kelm = true;
     },
     {}},
    {"a word that is no flag keeps the flag",
     "<vbox_job><enable_network>yes</enable_network></vbox_job>",
     0,
     [](VBOX_JOB&) {},
     {"WARNING: Job file: line 1: <enable_network> holds 'yes', which is not a flag (write <x/>, "
      "true, "
      "false, 1 or 0); "
      "enable_network stays false."}},
    {"a wrong end tag: the value is not used, and the rest is read",
     "<vbox_job><heartbeat_filename>hb</heartbeat_file><os_name>Linux</os_name></vbox_job>",
     0,
     [](VBOX_JOB& job) { job.os_name = "Linux"; },
     {"WARNING: Job file: line 1: <heartbeat_filename> holds 'hb' and is closed by "
      "</heartbeat_file>; "
      "heartbeat_filename stays ''."}},
    {"a stray end tag and stray text",
     "<vbox_job>hello</os_name><os_name>Linux</os_name></vbox_job>",
     0,
     [](VBOX_JOB& job) { job.os_name = "Linux"; },
     {"WARNING: Job file: line 1: text 'hello' outside any element ignored.",
      "WARNING: Job file: line 1: the end tag </os_name> in <vbox_job> closes no element; "
      "ignored."}},
    {"a list entry closed wrongly is not added",
     "<vbox_job><enable_shared_directory/><trickle_trigger_file>t1</trickle_trigger_fil>"
     "<trickle_trigger_file>t2</trickle_trigger_file></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // The entry t1 is dropped because its end tag is misspelt, and reading goes on with t2. The
       // wrong end tag is consumed with its element, so there is one warning and no second one
       // about a stray end tag.
       job.enable_shared_directory = true;
       job.trickle_trigger_files = {"t2"};
     },
     {"WARNING: Job file: line 1: <trickle_trigger_file> holds 't1' and is closed by "
      "</trickle_trigger_fil>; "
      "no entry is added."}},
    {"control characters in a value are shown escaped",
     "<vbox_job><memory_size_mb>1\x1b[2J</memory_size_mb></vbox_job>",
     0,
     [](VBOX_JOB&) {},
     {"WARNING: Job file: line 1: <memory_size_mb> holds '1\\x1B[2J', which is not a number; "
      "memory_size_mb stays 0."}},

    {"values that are numbers but not what they stand for go back to their defaults",
     "<vbox_job><pf_guest_port>70000</pf_guest_port><job_duration>-5</job_duration>"
     "<minimum_heartbeat_interval>-1</minimum_heartbeat_interval></vbox_job>",
     0,
     [](VBOX_JOB&) {},
     {"WARNING: Job file: line 1: <pf_guest_port> holds 70000, which is not a port (1 to 65535, or "
      "0 for "
      "none); "
      "pf_guest_port is 0.",
      "WARNING: Job file: line 1: <job_duration> holds -5, a negative time; job_duration is 0.",
      "WARNING: Job file: line 1: <minimum_heartbeat_interval> holds -1, a negative time; "
      "minimum_heartbeat_interval "
      "is 600."}},
    {"a state poll interval of a minute",
     "<vbox_job><state_poll_interval>60</state_poll_interval></vbox_job>",
     0,
     [](VBOX_JOB& job) { job.state_poll_interval = 60; },
     {}},

    // --- port_forward ---
    {"a rule without host port is not added",
     "<vbox_job><port_forward><guest_port>22</guest_port></port_forward><os_name>Other</os_name></"
     "vbox_job>",
     0,
     [](VBOX_JOB& job) { job.os_name = "Other"; },
     {"WARNING: Job file: line 1: <port_forward> has no host_port (host_port 0, guest_port 22, "
      "nports 0); "
      "no rule is added."}},
    {"a rule without guest port, with something unknown inside",
     "<vbox_job><port_forward><host_port>7000</host_port><colour>red</colour></port_forward></"
     "vbox_job>",
     0,
     [](VBOX_JOB&) {},
     {"WARNING: Job file: line 1: unknown element <colour> (holding 'red') in <port_forward> "
      "ignored.",
      "WARNING: Job file: line 1: <port_forward> has no guest_port (host_port 7000, guest_port 0, "
      "nports "
      "0); "
      "no rule is added."}},
    {"a range that would pass the highest port stops there",
     "<vbox_job><enable_network/><port_forward><host_port>65534</host_port><guest_port>80"
     "</guest_port><nports>200</nports></port_forward></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // From 65534 upwards two host ports are left, 65534 and 65535, so 2 of the 200 rules are
       // added and 198 are not. Going past the last port is a warning and the job still runs, in
       // contrast to going past the cap on forwarded ports below.
       job.enable_network = true;
       job.port_forwards = {rule(65534, 80), rule(65535, 81)};
     },
     {"WARNING: Job file: line 1: <port_forward> (host_port 65534, guest_port 80, nports 200) "
      "passes port "
      "65535; "
      "2 rules are added, 198 are not."}},
    {"negative ports and counts add nothing",
     "<vbox_job><port_forward><host_port>-2000000000</host_port><guest_port>80</guest_port>"
     "<nports>2000000000</nports></port_forward><port_forward><host_port>8000</host_port>"
     "<guest_port>80</guest_port><nports>-3</nports></port_forward><os_name>Linux</os_name></"
     "vbox_job>",
     0,
     [](VBOX_JOB& job) { job.os_name = "Linux"; },
     {"WARNING: Job file: line 1: <port_forward> (host_port -2000000000, guest_port 80, nports "
      "2000000000) "
      "names ports "
      "outside 1 to 65535; no rule is added.",
      "WARNING: Job file: line 1: <port_forward> (host_port 8000, guest_port 80, nports -3) names "
      "ports "
      "outside 1 to "
      "65535; no rule is added."}},
    {"ranges up to the cap are added",
     "<vbox_job><enable_network/><port_forward><host_port>10000</host_port><guest_port>10000</"
     "guest_port><nports>200</nports>"
     "</port_forward><port_forward><host_port>20000</host_port><guest_port>20000</guest_port>"
     "<nports>56</nports></port_forward></vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // The cap counts ports over all port_forward elements together: 200 + 56 = 256 is exactly
       // the limit and passes without a line. The next case goes one port further.
       job.enable_network = true;
       for (int i = 0; i < 200; i++) job.port_forwards.push_back(rule(10000 + i, 10000 + i));
       for (int i = 0; i < 56; i++) job.port_forwards.push_back(rule(20000 + i, 20000 + i));
     },
     {}},
    {"one port over the cap refuses the job",
     "<vbox_job><enable_network/><port_forward><host_port>10000</host_port><guest_port>10000</"
     "guest_port><nports>256</nports>"
     "</port_forward><port_forward><host_port>8022</host_port><guest_port>22</guest_port></"
     "port_forward>"
     "</vbox_job>",
     ERR_INVALID_PARAM,
     [](VBOX_JOB& job) {
       // The first element fills the cap with 256 rules, and these stay in the record. The second
       // would make 257, so its rule is not added and the result is an error. Callers must go by
       // the result, since a refused job can still leave a filled record.
       job.enable_network = true;
       for (int i = 0; i < 256; i++) job.port_forwards.push_back(rule(10000 + i, 10000 + i));
     },
     {"ERROR: Job file: the port_forward elements forward 257 ports in all, more than the 256 a "
      "job may forward; "
      "the job is refused."}},

    // --- file names: each must name a file beneath shared/ ---
    {"names beneath shared/ are taken",
     "<vbox_job><enable_shared_directory/><completion_trigger_file>out/finished"
     "</completion_trigger_file>"
     "<heartbeat_filename>./hb</heartbeat_filename><trickle_trigger_file>..t</trickle_trigger_file>"
     "</vbox_job>",
     0,
     [](VBOX_JOB& job) {
       // '..t' merely begins with two dots; what is refused is a path component that is exactly
       // '..'. The names are stored as written, so './hb' keeps its './'.
       job.enable_shared_directory = true;
       job.completion_trigger_file = "out/finished";
       job.heartbeat_filename = "./hb";
       job.trickle_trigger_files = {"..t"};
     },
     {}},
    {"every name outside shared/ is one ERROR line and the job is refused",
     "<vbox_job><enable_shared_directory/><completion_trigger_file>/etc/passwd"
     "</completion_trigger_file>"
     "<temporary_exit_trigger_file>../../client_state.xml</temporary_exit_trigger_file>"
     "<heartbeat_filename>a/../../b</heartbeat_filename><fraction_done_filename>.</"
     "fraction_done_filename>"
     "<trickle_trigger_file></trickle_trigger_file><intermediate_upload_file>out/</"
     "intermediate_upload_file>"
     "<copy_to_shared>..</copy_to_shared></vbox_job>",
     ERR_INVALID_PARAM,
     [](VBOX_JOB& job) {
       // The refused names are still found in the record, each in its field, because the check
       // reports them and does not erase them. It does not stop at the first one either: seven bad
       // names give seven lines, so a project sees all of them in one run.
       job.enable_shared_directory = true;
       job.completion_trigger_file = "/etc/passwd";
       job.temporary_exit_trigger_file = "../../client_state.xml";
       job.heartbeat_filename = "a/../../b";
       job.fraction_done_filename = ".";
       job.trickle_trigger_files = {""};
       job.intermediate_upload_files.resize(1);
       job.intermediate_upload_files[0].file = "out/";
       job.copy_to_shared = {".."};
     },
     {"ERROR: Job file: line 1: <completion_trigger_file> '/etc/passwd' is not a file name beneath "
      "shared/: it is "
      "absolute; the job is refused.",
      "ERROR: Job file: line 1: <temporary_exit_trigger_file> '../../client_state.xml' is not a "
      "file name "
      "beneath "
      "shared/: it has a '..' component; the job is refused.",
      "ERROR: Job file: line 1: <heartbeat_filename> 'a/../../b' is not a file name beneath "
      "shared/: it "
      "has a '..' "
      "component; the job is refused.",
      "ERROR: Job file: line 1: <fraction_done_filename> '.' is not a file name beneath shared/: "
      "it names "
      "the shared "
      "directory itself; the job is refused.",
      "ERROR: Job file: line 1: <trickle_trigger_file> '' is not a file name beneath shared/: it "
      "is empty; "
      "the job is "
      "refused.",
      "ERROR: Job file: line 1: <intermediate_upload_file> 'out/' is not a file name beneath "
      "shared/: it "
      "ends with '/'; "
      "the job is refused.",
      "ERROR: Job file: line 1: <copy_to_shared> '..' is not a file name beneath shared/: it has a "
      "'..' "
      "component; the "
      "job is refused."}},

    {"an upload name in a folder of shared/ is refused at start-up, not at the upload",
     "<vbox_job><enable_shared_directory/><intermediate_upload_file>out/result.tgz</"
     "intermediate_upload_file></vbox_job>",
     ERR_INVALID_PARAM,
     [](VBOX_JOB& job) {
       // A folder is fine for a trigger file, as 'out/finished' above shows, but not for an upload
       // name. The name still ends up in the record; the result is what keeps the job from being
       // used.
       job.enable_shared_directory = true;
       job.intermediate_upload_files.resize(1);
       job.intermediate_upload_files[0].file = "out/result.tgz";
     },
     {"ERROR: Job file: line 1: <intermediate_upload_file> 'out/result.tgz' is in a folder of "
      "shared/; an "
      "upload name is a plain file name; the job is refused."}},

    // --- documents that are not one ---
    {"empty document element form is not a document",
     "<vbox_job/>\n",
     ERR_XML_SYNTAX,
     [](VBOX_JOB&) {},
     {"ERROR: Job file: the file does not start with <vbox_job>; nothing of it is used."}},
    {"wrong root element",
     "<vbox_checkpoint></vbox_checkpoint>",
     ERR_XML_SYNTAX,
     [](VBOX_JOB&) {},
     {"ERROR: Job file: the file does not start with <vbox_job>; nothing of it is used."}},
    {"empty file",
     "",
     ERR_XML_SYNTAX,
     [](VBOX_JOB&) {},
     {"ERROR: Job file: the file does not start with <vbox_job>; nothing of it is used."}},
    {"a file cut off keeps what was read before the cut",
     "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb><job_dur",
     ERR_XML_SYNTAX,
     [](VBOX_JOB& job) {
       // Elements that were complete before the cut keep their values although the result is an
       // error. The unfinished tag at the end gives no line of its own: the one ERROR about the
       // missing </vbox_job> covers it.
       job.os_name = "Linux26";
       job.memory_size_mb = 256;
     },
     {"ERROR: Job file: line 1: the file ends before </vbox_job> (cut off, or an element never "
      "closed)."}},
    {"a rule cut off is not added and the parse fails",
     "<vbox_job><port_forward><host_port>7000</host_port>",
     ERR_XML_SYNTAX,
     [](VBOX_JOB&) {},
     {"ERROR: Job file: line 1: the file ends before </vbox_job> (cut off, or an element never "
      "closed)."}},
};

// The tests reach the parser in two ways: parse_file() takes the path returned by slot_.write(),
// while parse() opens the fixed name vbox_job.xml, which a test has to write first under exactly
// that name.
class JobFileTest : public SlotDirectoryTest {};

// Checks each document four ways: the result, the record, the list of problems and the log. The
// checks are EXPECTs, so a failure in one case does not hide the others.
TEST_F(JobFileTest, TableOfDocuments) {
  for (const JOB_CASE& c : JOB_CASES) {
    SCOPED_TRACE(c.what);
    std::string path = slot_.write("job.xml", c.document);
    // Both records must be new for each case, because parsing adds to what a record already holds.
    // Reusing one would carry lists and values from the last document into this one.
    VBOX_JOB job;
    VBOX_JOB expected;
    c.expect(expected);
    // The capture surrounds the parse alone and is ended before the first check. googletest allows
    // one stderr capture at a time, so a way out of the loop body between these calls would break
    // the next case.
    testing::internal::CaptureStderr();
    int result = job.parse_file(path.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    // This is compared even when the parse fails, which pins down what a refused or cut off
    // document leaves behind.
    EXPECT_EQ(describe(job), describe(expected));
    std::vector<std::string> lines;
    // Rendering the problems through job_problem_line() gives the text with its WARNING or ERROR
    // and its line number, so a problem with the wrong severity or place fails as well.
    for (const JOB_PROBLEM& problem : job.problems) {
      lines.push_back(job_problem_line(problem));
    }
    EXPECT_EQ(lines, c.lines);
    // The log holds exactly those lines, each after its time stamp.
    std::vector<std::string> logged;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      // The prefix of a log line ends with the first '): ', and the 3 characters of that mark are
      // skipped with it. A line without the mark is kept whole, so unexpected output shows up as a
      // difference instead of being dropped.
      size_t message = line.find("): ");
      logged.push_back(message == std::string::npos ? line : line.substr(message + 3));
    }
    // Comparing the whole list catches a problem that is recorded but not logged, one logged
    // twice, and lines in the wrong order.
    EXPECT_EQ(logged, c.lines) << log;
  }
}

TEST_F(JobFileTest, HugePortRangesAreRefusedWithoutAddingTheirRules) {
  // 300 elements of 65535 ports each: about 20 million rules if expanded.
  std::string document = "<vbox_job>";
  // Each element on its own is far past the cap of 256, so the parser has to compare the count
  // with the cap before it makes the rules. Doing it afterwards would cost the time and memory of
  // the full expansion.
  for (int i = 0; i < 300; i++) {
    document +=
        "<port_forward><host_port>1</host_port><guest_port>1</guest_port><nports>65535</nports>"
        "</port_forward>";
  }
  document += "</vbox_job>";
  std::string path = slot_.write("job.xml", document);
  VBOX_JOB job;
  testing::internal::CaptureStderr();
  EXPECT_EQ(job.parse_file(path.c_str()), ERR_INVALID_PARAM);
  std::string log = testing::internal::GetCapturedStderr();
  // Unlike the table's case with one port too many, not even the first element fits here, so no
  // rule at all may be in the record.
  EXPECT_TRUE(job.port_forwards.empty());
  // The number is 300 x 65535 = 19660500, so counting must go on to the end of the document after
  // the cap is passed. The text is searched for and not compared whole, as the log line starts
  // with a time stamp.
  EXPECT_NE(
      log.find(
          "ERROR: Job file: the port_forward elements forward 19660500 ports in all, more than the "
          "256 a job may forward; the job is refused."),
      std::string::npos)
      << log;
}

TEST_F(JobFileTest, ProblemsPastAHundredAreCountedNotListed) {
  // A hostile file cannot fill the task's log, and a refusal among the
  // unlisted problems still refuses the job.
  std::string document = "<vbox_job><enable_shared_directory/>";
  // The names x0 to x4999 are all unknown and differ from each other, so each gives one problem,
  // and none is a repeated element.
  for (int i = 0; i < 5000; i++) document += "<x" + std::to_string(i) + "/>";
  // The forbidden name comes last, as problem 5001, well after the listing has stopped. The name
  // check must therefore set the result by itself; a result worked out from the listed problems
  // would miss it.
  document += "<copy_to_shared>/etc/passwd</copy_to_shared></vbox_job>";
  std::string path = slot_.write("job.xml", document);
  VBOX_JOB job;
  testing::internal::CaptureStderr();
  EXPECT_EQ(job.parse_file(path.c_str()), ERR_INVALID_PARAM);
  std::string log = testing::internal::GetCapturedStderr();
  // A hundred listed problems and one closing entry with the count of the rest. This is an ASSERT
  // because back() in the next check needs a list that is not empty.
  ASSERT_EQ(job.problems.size(), 101u);
  // 5000 unknown elements and one refused name are 5001 problems; less the 100 listed, 4901
  // remain.
  EXPECT_EQ(job.problems.back().text, "4901 more problem(s) not listed.");
  // Each problem takes one line, so the number of newlines is the number of logged lines, and the
  // log is cut short just as the list is. A failure prints no more than the first 2000 characters.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 101) << log.substr(0, 2000);
}

TEST_F(JobFileTest, ParseDoesNotClearTheRecord) {
  // os_name is missing from this document on purpose, while copy_to_shared is a list and
  // memory_size_mb a single value. The three show the ways a record that is already filled can be
  // treated.
  write_file("vbox_job.xml",
             "<vbox_job><enable_shared_directory/><copy_to_shared>b</copy_to_shared>"
             "<memory_size_mb>64</memory_size_mb></vbox_job>");
  VBOX_JOB job;
  job.os_name = "kept";
  job.copy_to_shared.push_back("a");
  // An element that is absent leaves its field, a single value is replaced, and a list grows at
  // its end: 'a' was there before and 'b' follows it. To read a job from scratch, a caller has to
  // pass a new record.
  EXPECT_EQ(job.parse(), 0);
  EXPECT_EQ(job.os_name, "kept");
  EXPECT_EQ(job.memory_size_mb, 64);
  // The parentheses are needed: without them the preprocessor would take the comma inside the
  // braces as the start of another macro argument.
  EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobFileTest, MissingFileIsFopenErrorWithItsLine) {
  VBOX_JOB job;
  testing::internal::CaptureStderr();
  // A file that is not there has its own code, distinct from the ERR_XML_SYNTAX that an empty file
  // gives in the table.
  EXPECT_EQ(job.parse(), ERR_FOPEN);
  std::string log = testing::internal::GetCapturedStderr();
  // Searched for as a part of the log, so the check does not depend on what stands before or after
  // the message.
  EXPECT_NE(log.find("VBOX_JOB::parse(): can't open job file vbox_job.xml"), std::string::npos)
      << log;
  // Failing to open the file must leave the record as it was, here with all the defaults that
  // describe() shows.
  EXPECT_EQ(describe(job), describe(VBOX_JOB()));
}

TEST_F(JobFileTest, FollowsASoftLinkFile) {
  // The folder has to exist before the next line writes the real job file into it.
  slot_.make_subdir("project");
  write_file("project/job_1.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>\n");
  // The link's target is given relative to the slot directory. The file holds no <vbox_job> of its
  // own, so reading it without following the link would end in ERR_XML_SYNTAX, as for a wrong root
  // element.
  write_file("vbox_job.xml", "<soft_link>project/job_1.xml</soft_link>\n");
  VBOX_JOB job;
  EXPECT_EQ(job.parse(), 0);
  // The value can come only from the linked file, so this shows that the target was read and not
  // merely that the parse returned 0.
  EXPECT_EQ(job.os_name, "Linked");
}

}  // namespace
