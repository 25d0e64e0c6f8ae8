// The mistakes a project team makes in a job file, each caught twice by
// the same rule: as the line hyperwarden_jobcheck prints before the job
// ships (with the line number and an exit status a project's build stops
// on), and as the WARNING or ERROR line the task's own parse logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "task/job_file.h"
#include "tests/dist/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// One job file with a single planted mistake and the report it must draw. Both tests walk the same
// table, so a new row is checked through the task's parse and through the checker without further
// code.
struct MISTAKE {
  const char* what;
  // Line breaks are part of the test data, since they decide which line the mistake stands on. The
  // closing tag </vbox_job> has to be present, because with_memory searches for it.
  const char* document;
  // Selects three expectations at once: the word ERROR or WARNING, the parse result
  // (ERR_INVALID_PARAM or 0) and the checker's exit status (2 or 1).
  bool refused;      // an ERROR, the job refused; otherwise a WARNING
  int line;          // the line the problem names
  // Holds neither severity, line prefix nor final newline; each test adds those in its own format.
  // The rest is compared character for character, so a reworded message has to be changed here
  // too.
  const char* text;  // the problem, as both print it
};

const MISTAKE MISTAKES[] = {
    {"a single-valued element given twice",
     "<vbox_job>\n<enable_shared_directory/>\n<completion_trigger_file>done"
     "</completion_trigger_file>\n<completion_trigger_file>finished</completion_trigger_file>\n"
     "</vbox_job>\n",
     false, 4,
     "<completion_trigger_file> is given again (first on line 3); the last usable value is the "
     "one used."},
    {"a heartbeat without the shared directory",
     "<vbox_job>\n<heartbeat_filename>hb</heartbeat_filename>\n</vbox_job>\n", true, 2,
     "<heartbeat_filename> 'hb' is a file of the shared directory, but the job has no "
     "<enable_shared_directory/>: the guest has no shared directory to write or read it in; the "
     "job is refused."},
    {"an upload without the shared directory",
     "<vbox_job>\n\n<intermediate_upload_file>out.dat</intermediate_upload_file>\n</vbox_job>\n",
     true, 3,
     "<intermediate_upload_file> 'out.dat' is a file of the shared directory, but the job has no "
     "<enable_shared_directory/>: the guest has no shared directory to write or read it in; the "
     "job is refused."},
    {"a heartbeat interval of 0",
     "<vbox_job><enable_shared_directory/>\n<heartbeat_filename>hb</heartbeat_filename>\n"
     "<minimum_heartbeat_interval>0</minimum_heartbeat_interval>\n</vbox_job>\n",
     false, 3,
     "<minimum_heartbeat_interval> holds 0: the heartbeat file would have to change every "
     "second, and a guest that touches it less often would be aborted; "
     "minimum_heartbeat_interval is 600."},
    {"a state poll interval below a second",
     "<vbox_job>\n<state_poll_interval>0.25</state_poll_interval>\n</vbox_job>\n", false, 2,
     "<state_poll_interval> holds 0.25, less than one second; state_poll_interval is 1."},
    {"forwarded ports with the network off",
     "<vbox_job>\n<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
     "</port_forward>\n</vbox_job>\n",
     false, 2,
     "<port_forward> asks for forwarded ports, but the job has no <enable_network/>: no port is "
     "forwarded."},
    {"pf_guest_port with the network off",
     "<vbox_job>\n<pf_guest_port>80</pf_guest_port>\n</vbox_job>\n", false, 2,
     "<pf_guest_port> asks for a forwarded port, but the job has no <enable_network/>: no port is "
     "forwarded."},
    {"a cache disk without the ISO boot", "<vbox_job>\n\n<enable_cache_disk/>\n</vbox_job>\n",
     false, 3,
     "<enable_cache_disk/> goes with <enable_isocontextualization/> (an ISO boot with a cache "
     "disk); without it no cache disk is attached."},
    {"a completion file that is also a trickle file",
     "<vbox_job><enable_shared_directory/>\n<trickle_trigger_file>done</trickle_trigger_file>\n"
     "<completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n",
     true, 3,
     "<completion_trigger_file> 'done' is also a <trickle_trigger_file>: the task would send it "
     "as a trickle or finish on it, whichever it looks at first; the job is refused."},
    {"a job duration beside the guest's progress file",
     "<vbox_job><enable_shared_directory/>\n<job_duration>3600</job_duration>\n"
     "<fraction_done_filename>progress</fraction_done_filename>\n</vbox_job>\n",
     false, 3,
     "<fraction_done_filename> 'progress' is not read: with <job_duration> set, the fraction done "
     "is the elapsed time over the duration."},
    {"two rules on one host port",
     "<vbox_job><enable_network/>\n<port_forward><host_port>8080</host_port><guest_port>80"
     "</guest_port></port_forward>\n<port_forward><host_port>8079</host_port><guest_port>22"
     "</guest_port><nports>2</nports></port_forward>\n</vbox_job>\n",
     true, 3,
     "<port_forward> forwards host port 8080, which the rule on line 2 forwards already: "
     "VirtualBox refuses two rules on one host port; the job is refused."},
    {"an OS type VirtualBox does not know",
     "<vbox_job>\n<os_name>Ubuntu64</os_name>\n</vbox_job>\n", false, 2,
     "<os_name> 'Ubuntu64' is not a guest OS type VirtualBox knows (VBoxManage list ostypes), and "
     "it refuses to create a machine with one it does not know; did you mean 'Ubuntu_64'?"},
    {"an attribute", "<vbox_job>\n<memory_size_mb unit=\"GB\">2</memory_size_mb>\n</vbox_job>\n",
     false, 2,
     "<memory_size_mb> carries attributes ('unit=\"GB\"'), which job file elements do not have; "
     "they are ignored."},
    {"an element name cut short", "<vbox_job>\n<heartbeat_file>hb</heartbeat_file>\n</vbox_job>\n",
     false, 2,
     "unknown element <heartbeat_file> (holding 'hb') in <vbox_job> ignored; did you mean "
     "<heartbeat_filename>?"},
    {"an element name in the wrong case",
     "<vbox_job>\n<Memory_Size_MB>512</Memory_Size_MB>\n</vbox_job>\n", false, 2,
     "unknown element <Memory_Size_MB> (holding '512') in <vbox_job> ignored; did you mean "
     "<memory_size_mb>?"},
};

// Every case carries memory, so that only its own mistake is reported.
std::string with_memory(const char* document) {
  std::string text = document;
  // A document without the closing tag would give npos here, and the insert below would throw
  // std::out_of_range.
  size_t end = text.rfind("</vbox_job>");
  return text.insert(end, "<memory_size_mb>64</memory_size_mb>");
}

// Parses the documents as they stand, without the added memory element. A row that only warns must
// still return 0, which shows that the job is accepted despite the mistake.
TEST(JobMistakesTest, TheTasksParseLogsEachWithItsLine) {
  for (const MISTAKE& m : MISTAKES) {
    SCOPED_TRACE(m.what);
    TEMP_DIR dir("hw_mistake_");
    std::string path = dir.write("vbox_job.xml", m.document);
    VBOX_JOB job;
    // Capture has to begin before the parse and be collected in the same round, because gtest
    // allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    int result = job.parse_file(path.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, m.refused ? ERR_INVALID_PARAM : 0);
    std::string expected = std::string(m.refused ? "ERROR" : "WARNING") + ": Job file: line " +
                           std::to_string(m.line) + ": " + m.text + "\n";
    // A substring search, so the log may put something before the message and may hold other lines
    // as well.
    EXPECT_NE(log.find(expected), std::string::npos) << log;
  }
}

// Runs the checker as a separate program, so its exit status is tested along with its output.
TEST(JobMistakesTest, TheCheckerPrintsEachWithItsLineAndFails) {
  for (const MISTAKE& m : MISTAKES) {
    SCOPED_TRACE(m.what);
    TEMP_DIR dir("hw_mistake_");
    std::string path = dir.write("vbox_job.xml", with_memory(m.document));
    PROGRAM_RUN run = run_program({JOB_CHECK_PATH, path});
    // A warning alone already gives a nonzero status, so a build that stops on failure stops for
    // both kinds; 2 instead of 1 tells a refused job apart.
    EXPECT_EQ(run.status, m.refused ? 2 : 1) << run.output;
    // The checker puts the place first and the severity after it, as in "<path>:3: WARNING: ...",
    // the reverse of the order in the task's log.
    std::string expected = path + ":" + std::to_string(m.line) + ": " +
                           (m.refused ? "ERROR: " : "WARNING: ") + m.text + "\n";
    EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
  }
}

}  // namespace
