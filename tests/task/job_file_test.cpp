// The job description parser against a table of documents, its error
// codes, and the lines it logs for what it does not understand.
#include "task/job_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "lib/error_codes.h"
#include "tests/support/slot_directory.h"

namespace {

// Every field of the record in one text, so that a wrong field shows in a
// readable difference.
std::string describe(const VBOX_JOB& job) {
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
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        out << "port_forward=" << pf.host_port << "->" << pf.guest_port << " remote=" << pf.is_remote
            << " nports=" << pf.nports << "\n";
    }
    out << "minimum_checkpoint_interval=" << job.minimum_checkpoint_interval << "\n";
    for (const std::string& name : job.copy_to_shared) out << "copy_to_shared=" << name << "\n";
    for (const std::string& name : job.trickle_trigger_files) out << "trickle_trigger_file=" << name << "\n";
    for (const INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
        out << "intermediate_upload_file=" << upload.file << " reported=" << upload.reported
            << " ignore=" << upload.ignore << "\n";
    }
    out << "completion_trigger_file=" << job.completion_trigger_file << "\n"
        << "temporary_exit_trigger_file=" << job.temporary_exit_trigger_file << "\n";
    return out.str();
}

VBOX_PORT_FORWARD rule(int host_port, int guest_port, bool is_remote = false) {
    VBOX_PORT_FORWARD pf;
    pf.host_port = host_port;
    pf.guest_port = guest_port;
    pf.is_remote = is_remote;
    return pf;
}

struct JOB_CASE {
    const char* what;
    const char* document;
    int result;
    std::function<void(VBOX_JOB&)> expect;  // changes to a default record
    const char* logged;                     // a text the log must hold, or null
};

const JOB_CASE JOB_CASES[] = {
    {"empty element gives the defaults", "<vbox_job>\n</vbox_job>\n", 0, [](VBOX_JOB&) {}, nullptr},
    {"empty document element form is not a document", "<vbox_job/>\n", ERR_XML_SYNTAX, [](VBOX_JOB&) {},
     nullptr},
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
     nullptr},
    {"flags: 0 is false, 1 and both empty forms are true",
     "<vbox_job><enable_network>0</enable_network><enable_floppyio>1</enable_floppyio>"
     "<enable_kelm />" "<enable_cache_disk>0x10</enable_cache_disk></vbox_job>",
     0,
     [](VBOX_JOB& job) {
         job.enable_floppyio = true;
         job.enable_kelm = true;
         job.enable_cache_disk = true;
     },
     nullptr},
    {"integers take hexadecimal and octal", "<vbox_job><pf_host_port>0x1F90</pf_host_port>"
     "<pf_guest_port>010</pf_guest_port></vbox_job>",
     0,
     [](VBOX_JOB& job) {
         job.pf_host_port = 8080;
         job.pf_guest_port = 8;
     },
     nullptr},
    {"start tag followed by its end tag gives 0 for numbers and the empty string",
     "<vbox_job><minimum_checkpoint_interval></minimum_checkpoint_interval>"
     "<pf_host_port></pf_host_port><vm_disk_controller_type></vm_disk_controller_type>"
     "<os_name/></vbox_job>",
     0,
     [](VBOX_JOB& job) {
         job.minimum_checkpoint_interval = 0;
         job.vm_disk_controller_type = "";
     },
     nullptr},
    {"strings are trimmed and entities resolved",
     "<vbox_job><os_name>\n   Other &amp; &lt;new&gt;  \n</os_name></vbox_job>", 0,
     [](VBOX_JOB& job) { job.os_name = "Other & <new>"; }, nullptr},
    {"a later occurrence overrides an earlier one",
     "<vbox_job><memory_size_mb>512</memory_size_mb><memory_size_mb>1024</memory_size_mb>"
     "<os_name>A</os_name><os_name>B</os_name></vbox_job>",
     0,
     [](VBOX_JOB& job) {
         job.memory_size_mb = 1024;
         job.os_name = "B";
     },
     nullptr},
    {"repeated elements append in file order",
     "<vbox_job><copy_to_shared>input.tar.gz</copy_to_shared><trickle_trigger_file>t1"
     "</trickle_trigger_file><copy_to_shared>run.sh</copy_to_shared>"
     "<intermediate_upload_file>partial.out</intermediate_upload_file>"
     "<trickle_trigger_file>t2</trickle_trigger_file>"
     "<intermediate_upload_file>log.txt</intermediate_upload_file></vbox_job>",
     0,
     [](VBOX_JOB& job) {
         job.copy_to_shared = {"input.tar.gz", "run.sh"};
         job.trickle_trigger_files = {"t1", "t2"};
         job.intermediate_upload_files.resize(2);
         job.intermediate_upload_files[0].file = "partial.out";
         job.intermediate_upload_files[1].file = "log.txt";
     },
     nullptr},
    {"a port range expands into single rules",
     "<vbox_job><port_forward><host_port>7000</host_port><guest_port>80</guest_port>"
     "<nports>2</nports></port_forward></vbox_job>",
     0, [](VBOX_JOB& job) { job.port_forwards = {rule(7000, 80), rule(7001, 81)}; }, nullptr},
    {"a rule without nports, remote",
     "<vbox_job><port_forward><is_remote/><host_port>8000</host_port>"
     "<guest_port>22</guest_port></port_forward></vbox_job>",
     0, [](VBOX_JOB& job) { job.port_forwards = {rule(8000, 22, true)}; }, nullptr},
    {"a range keeps is_remote on every rule",
     "<vbox_job><port_forward><nports>3</nports><is_remote>1</is_remote><guest_port>5900"
     "</guest_port><host_port>15900</host_port></port_forward></vbox_job>",
     0,
     [](VBOX_JOB& job) {
         job.port_forwards = {rule(15900, 5900, true), rule(15901, 5901, true), rule(15902, 5902, true)};
     },
     nullptr},
    {"a rule without host port is logged and still added",
     "<vbox_job><port_forward><guest_port>22</guest_port></port_forward>"
     "<os_name>after</os_name></vbox_job>",
     0,
     [](VBOX_JOB& job) {
         job.port_forwards = {rule(0, 22)};
         job.os_name = "after";
     },
     "VBOX_PORT_FORWARD::parse(): unspecified host port"},
    {"a rule without guest port is logged and still added",
     "<vbox_job><port_forward><host_port>7000</host_port><colour>red</colour></port_forward>"
     "</vbox_job>",
     0, [](VBOX_JOB& job) { job.port_forwards = {rule(7000, 0)}; },
     "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
    {"unknown things inside a rule are logged",
     "<vbox_job><port_forward><host_port>7000</host_port><guest_port>80</guest_port>"
     "<colour>red</colour></port_forward></vbox_job>",
     0, [](VBOX_JOB& job) { job.port_forwards = {rule(7000, 80)}; },
     "VBOX_PORT_FORWARD::parse(): unexpected text red"},
    {"a range that would pass the highest port stops there",
     "<vbox_job><port_forward><host_port>65534</host_port><guest_port>80</guest_port>"
     "<nports>2147483647</nports></port_forward></vbox_job>",
     0, [](VBOX_JOB& job) { job.port_forwards = {rule(65534, 80), rule(65535, 81)}; },
     "rules were not added"},
    {"a range from a negative port adds nothing instead of exhausting memory",
     "<vbox_job><port_forward><host_port>-2000000000</host_port><guest_port>80</guest_port>"
     "<nports>2000000000</nports></port_forward><os_name>Linux</os_name></vbox_job>",
     0, [](VBOX_JOB& job) { job.os_name = "Linux"; }, "2000000000 rules were not added"},
    {"an unknown element is logged item by item and skipped",
     "<vbox_job><colour>red</colour><os_name>Linux</os_name></vbox_job>", 0,
     [](VBOX_JOB& job) { job.os_name = "Linux"; }, "VBOX_JOB::parse(): unexpected text /colour"},
    {"a value that does not convert leaves the field alone",
     "<vbox_job><memory_size_mb>lots</memory_size_mb><job_duration>100</job_duration></vbox_job>",
     0, [](VBOX_JOB& job) { job.job_duration = 100; }, "VBOX_JOB::parse(): unexpected text memory_size_mb"},
    {"a flag with text that is not a number leaves the flag alone",
     "<vbox_job><enable_network>yes</enable_network></vbox_job>", 0, [](VBOX_JOB&) {},
     "VBOX_JOB::parse(): unexpected text /enable_network"},
    {"stray text is logged", "<vbox_job>hello<os_name>x</os_name></vbox_job>", 0,
     [](VBOX_JOB& job) { job.os_name = "x"; }, "VBOX_JOB::parse(): unexpected text hello"},
    {"wrong root element", "<vbox_checkpoint></vbox_checkpoint>", ERR_XML_SYNTAX, [](VBOX_JOB&) {},
     nullptr},
    {"empty file", "", ERR_XML_SYNTAX, [](VBOX_JOB&) {}, nullptr},
    {"a file cut off keeps what was read before the cut",
     "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb><job_dur", ERR_XML_SYNTAX,
     [](VBOX_JOB& job) {
         job.os_name = "Linux26";
         job.memory_size_mb = 256;
     },
     nullptr},
    {"a rule cut off is added as read and the parse fails",
     "<vbox_job><port_forward><host_port>7000</host_port>", ERR_XML_SYNTAX,
     [](VBOX_JOB& job) { job.port_forwards = {rule(7000, 0)}; }, nullptr},
};

class JobFileTest : public SLOT_DIRECTORY_TEST {};

TEST_F(JobFileTest, TableOfDocuments) {
    for (const JOB_CASE& c : JOB_CASES) {
        SCOPED_TRACE(c.what);
        std::string path = slot_.write("job.xml", c.document);
        VBOX_JOB job;
        VBOX_JOB expected;
        c.expect(expected);
        testing::internal::CaptureStderr();
        int result = job.parse_file(path.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(describe(job), describe(expected));
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

TEST_F(JobFileTest, UnknownElementLogsEachItemAndNothingForKnownOnes) {
    write_file("vbox_job.xml", "<vbox_job><colour>red</colour><os_name>Linux</os_name></vbox_job>");
    VBOX_JOB job;
    testing::internal::CaptureStderr();
    EXPECT_EQ(job.parse(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    size_t start = log.find("unexpected text colour\n");
    size_t text = log.find("unexpected text red\n");
    size_t end = log.find("unexpected text /colour\n");
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(text, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(start, text);
    EXPECT_LT(text, end);
    EXPECT_EQ(log.find("Linux"), std::string::npos) << log;
}

TEST_F(JobFileTest, ParseDoesNotClearTheRecord) {
    write_file("vbox_job.xml",
               "<vbox_job><copy_to_shared>b</copy_to_shared><memory_size_mb>64</memory_size_mb></vbox_job>");
    VBOX_JOB job;
    job.os_name = "kept";
    job.copy_to_shared.push_back("a");
    EXPECT_EQ(job.parse(), 0);
    EXPECT_EQ(job.os_name, "kept");
    EXPECT_EQ(job.memory_size_mb, 64);
    EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobFileTest, MissingFileIsFopenErrorWithItsLine) {
    VBOX_JOB job;
    testing::internal::CaptureStderr();
    EXPECT_EQ(job.parse(), ERR_FOPEN);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VBOX_JOB::parse(): can't open job file vbox_job.xml"), std::string::npos) << log;
    EXPECT_EQ(describe(job), describe(VBOX_JOB()));
}

TEST_F(JobFileTest, FollowsASoftLinkFile) {
    slot_.make_subdir("project");
    write_file("project/job_1.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>\n");
    write_file("vbox_job.xml", "<soft_link>project/job_1.xml</soft_link>\n");
    VBOX_JOB job;
    EXPECT_EQ(job.parse(), 0);
    EXPECT_EQ(job.os_name, "Linked");
}

}  // namespace
