// End-to-end scenarios of what the task does while it runs: a restart from
// its checkpoint, suspension, network suspension, trickles and uploads,
// the floppy payload, the guest's addresses, preference changes and port
// forwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/e2e_task.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";

bool contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ServicesE2E, RestartRestoresTheSnapshotAndKeepsCounting) {
  E2E_TASK task("restart");
  task.job(std::string(COMPLETION) +
           "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
  // The guest works (CPU time to carry over), asks for a break, and asks
  // again a little later in its own time: a restored guest goes on from
  // the snapshot's clock.
  task.guest("0 burn 1.5\n11 write later \"1\\n\"\n15 write later \"1\\n\"\n");

  TASK_RESULT first = task.run();
  ASSERT_EQ(first.temporary_exit_file, "1\n") << first.summary();
  double first_elapsed = task.checkpoint_value("elapsed_time");
  double first_cpu = task.checkpoint_value("cpu_time");
  EXPECT_GE(first_elapsed, 10);
  EXPECT_GT(first_cpu, 0);
  EXPECT_FALSE(first.ran_action("snapshot", "restorecurrent"));
  EXPECT_TRUE(first.ran_action("snapshot", "take"));

  TASK_RESULT second = task.run();
  EXPECT_EQ(second.temporary_exit_file, "1\n") << second.summary();
  EXPECT_TRUE(second.ran_action("snapshot", "restorecurrent"));
  EXPECT_TRUE(second.logged("Restore completed."));
  EXPECT_FALSE(second.ran({"createvm"}));  // the machine was still registered
  // Elapsed time went on from the checkpoint; the guest's step at 15 came
  // about four seconds after the restore, not fifteen.
  double second_elapsed = task.checkpoint_value("elapsed_time");
  EXPECT_GT(second_elapsed, first_elapsed + 2);
  EXPECT_LT(second_elapsed, first_elapsed + 10);
  EXPECT_GE(task.checkpoint_value("cpu_time"), first_cpu);
  // The first report of the second run carries the CPU time of the first.
  std::vector<std::string> reports = second.received("status_out");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().find("<current_cpu_time>0.000000e+00"), std::string::npos)
      << reports.front();
  task.expect_machine_left_stopped();
}

TEST(ServicesE2E, SuspensionPausesTheMachineAndFreezesElapsedTime) {
  E2E_TASK task("suspend");
  task.job("<job_duration>4</job_duration>");
  task.client_options = {"--schedule", "2:suspend,6:resume"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_TRUE(result.ran_action("controlvm", "pause"));
  EXPECT_TRUE(result.ran_action("controlvm", "resume"));
  EXPECT_TRUE(result.logged("VM state change detected. (old = 'running', new = 'paused')"));
  // No progress while suspended; the job's four seconds were not used up
  // before the resume: progress goes on after it.
  double resumed = -1;
  for (const std::string& line : result.events("action")) {
    if (line.find("resume") != std::string::npos) resumed = transcript_time(line);
  }
  ASSERT_GT(resumed, 0) << result.transcript;
  bool progress_after_resume = false;
  for (const std::string& line : result.events("receive")) {
    if (transcript_field(line, "channel") != "status_out") continue;
    double t = transcript_time(line);
    std::string text = transcript_field(line, "text").value_or("");
    size_t at = text.find("<fraction_done>");
    double fraction = at == std::string::npos ? -1 : std::atof(text.c_str() + at + 15);
    if (t > 3.5 && t < resumed - 0.5) ADD_FAILURE() << "progress while suspended: " << line;
    if (t > resumed && fraction > 0 && fraction < 1) progress_after_resume = true;
  }
  EXPECT_TRUE(progress_after_resume) << result.transcript;
  task.expect_nothing_left();
}

TEST(ServicesE2E, NetworkSuspensionTogglesTheCable) {
  E2E_TASK task("network_suspension");
  task.job(std::string(COMPLETION) + "<enable_network/>");
  task.guest("7 write finished \"0\\n\"\n");
  task.client_options = {"--schedule", "2:suspend_network,4:resume_network"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  int off = result.index_of_action("controlvm", "off");
  int on = result.index_of_action("controlvm", "on");
  ASSERT_GE(off, 0);
  EXPECT_TRUE(result.ran_action("controlvm", "setlinkstate1"));
  EXPECT_GT(on, off);
  task.expect_nothing_left();
}

TEST(ServicesE2E, TricklesAndIntermediateUploadsReachTheClient) {
  E2E_TASK task("trickles");
  task.job(std::string(COMPLETION) +
           "<trickle_trigger_file>progress_report</trickle_trigger_file>"
           "<intermediate_upload_file>partial.dat</intermediate_upload_file>");
  task.guest(
      "1 write progress_report \"<step>1</step>\"\n"
      "1 write partial.dat \"partial results\\n\"\n"
      "13 write finished \"0\\n\"\n");
  task.task_args = {"--trickle", "5"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  std::vector<std::string> trickles = result.events("trickle_up");
  EXPECT_TRUE(contains(trickles, "\"variety\":\"progress_report\"")) << result.transcript;
  EXPECT_TRUE(contains(trickles, "<step>1</step>"));
  EXPECT_TRUE(contains(trickles, "\"variety\":\"cpu_time\""));
  EXPECT_TRUE(result.logged("Reporting a trickle. (progress_report)"));
  EXPECT_FALSE(task.exists("shared/progress_report"));  // sent once
  EXPECT_TRUE(contains(result.events("upload"), "\"name\":\"partial.dat\""));
  EXPECT_TRUE(result.logged("Reporting an intermediate file. (partial.dat)"));
  // The client answered; the task looks at the answer every tenth pass.
  EXPECT_TRUE(task.exists("quarn_ufs_partial.dat"));
  // A client uploads the slot's file of that name; the simulator says that
  // only the guest's own shared/partial.dat is there.
  EXPECT_TRUE(contains(result.events("upload"), "\"in_shared\":true")) << result.transcript;
  // The machine's state as the task's log tells it.
  EXPECT_TRUE(contains(result.events("machine_state"), "\"state\":\"running\""))
      << result.transcript;
  // The closing summary counts what the task sent and how it ended.
  std::vector<std::string> summary = result.events("summary");
  ASSERT_EQ(summary.size(), 1u) << result.transcript;
  EXPECT_NE(summary[0].find("\"outcome\":\"finished\""), std::string::npos) << summary[0];
  EXPECT_NE(summary[0].find("\"trickle_ups\":" + std::to_string(trickles.size())),
            std::string::npos)
      << summary[0];
  EXPECT_NE(summary[0].find("\"upload_requests\":1,"), std::string::npos) << summary[0];
  EXPECT_EQ(summary[0].find("\"checkpoints\":0,"), std::string::npos) << summary[0];
  task.expect_nothing_left();
}

TEST(ServicesE2E, GuestReadsTheWholeInitDataFromTheFloppy) {
  E2E_TASK task("floppy_whole");
  task.job(std::string(COMPLETION) + "<enable_floppyio/>");
  task.guest("1 floppy_read floppy_copy.xml\n2 write finished \"0\\n\"\n");
  task.client_options = {"--slot-number", "2"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_TRUE(result.ran({"storageattach"}));
  std::string received = task.read("shared/floppy_copy.xml");
  EXPECT_FALSE(received.empty());
  EXPECT_EQ(received, task.read("init_data.xml").substr(0, received.size()));
  EXPECT_NE(received.find("<app_init_data>"), std::string::npos);
  task.expect_nothing_left();
}

TEST(ServicesE2E, GuestReadsNameValueLinesFromTheFloppy) {
  E2E_TASK task("floppy_name_value");
  task.job(std::string(COMPLETION) + "<enable_floppyio/><enable_vesk_dataformat/>");
  task.guest("1 floppy_read floppy_copy.txt\n2 write finished \"0\\n\"\n");
  task.client_options = {"--user-name", "alice", "--authenticator", "0123abcd",
                         "--userid",    "12",    "--hostid",        "34"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  std::string received = task.read("shared/floppy_copy.txt");
  EXPECT_EQ(received.rfind("QUARN_USERNAME=alice\nQUARN_AUTHENTICATOR=0123abcd\nQUARN_USERID=12\n"
                           "QUARN_HOSTID=34\nQUARN_USER_TOTAL_CREDIT=",
                           0),
            0u)
      << received;
  EXPECT_NE(received.find("QUARN_HOST_TOTAL_CREDIT="), std::string::npos);
  task.expect_nothing_left();
}

TEST(ServicesE2E, WebApplicationAndRemoteDesktopAddressesReachTheClient) {
  E2E_TASK task("addresses");
  task.job(std::string(COMPLETION) +
           "<enable_network/><pf_guest_port>80</pf_guest_port><enable_remotedesktop/>");
  task.guest("5 write finished \"0\\n\"\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  int web_port = static_cast<int>(task.checkpoint_value("webapi_port"));
  int desktop_port = static_cast<int>(task.checkpoint_value("remote_desktop_port"));
  ASSERT_GT(web_port, 0);
  ASSERT_GT(desktop_port, 0);
  std::vector<std::string> graphics = result.received("graphics_out");
  EXPECT_TRUE(contains(graphics, "<web_graphics_url>http://localhost:" + std::to_string(web_port) +
                                     "</web_graphics_url>"))
      << result.transcript;
  EXPECT_TRUE(contains(graphics, "<remote_desktop_addr>localhost:" + std::to_string(desktop_port) +
                                     "</remote_desktop_addr>"));
  EXPECT_NE(
      task.read("vbox_webapi.xml").find("<host_port>" + std::to_string(web_port) + "</host_port>"),
      std::string::npos);
  EXPECT_NE(task.read("vbox_remote_desktop.xml")
                .find("<host_port>" + std::to_string(desktop_port) + "</host_port>"),
            std::string::npos);
  task.expect_nothing_left();
}

TEST(ServicesE2E, PreferenceChangeAppliesTheCpuCapAndTheBandwidthLimit) {
  E2E_TASK task("preferences");
  task.job(std::string(COMPLETION) + "<enable_network/>");
  task.guest("5 write finished \"0\\n\"\n");
  task.client_options = {"--schedule",
                         "2:reread_app_info cpu_usage_limit=50 max_bytes_sec_down=102400"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  // Whether the first pass still saw the old preferences (a cap of 100)
  // depends on how long the bring-up took on this machine; the first pass's
  // own application is covered in fake time. The change itself must arrive.
  EXPECT_TRUE(result.ran_action("controlvm", "50")) << result.summary();
  EXPECT_TRUE(result.ran_action("bandwidthctl", "100K")) << result.summary();
  task.expect_nothing_left();
}

TEST(ServicesE2E, PortForwardOverSeveralPorts) {
  E2E_TASK task("port_forwards");
  task.job(std::string(COMPLETION) +
           "<enable_network/>"
           "<port_forward><host_port>27015</host_port><guest_port>22</guest_port>"
           "<nports>3</nports></port_forward>");
  task.guest("2 write finished \"0\\n\"\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  for (const char* rule :
       {",tcp,127.0.0.1,27015,,22", ",tcp,127.0.0.1,27016,,23", ",tcp,127.0.0.1,27017,,24"}) {
    EXPECT_TRUE(result.ran_action("modifyvm", rule)) << rule;
  }
  EXPECT_EQ(result.count({"modifyvm"}) > 0, true);
  task.expect_nothing_left();
}

}  // namespace
