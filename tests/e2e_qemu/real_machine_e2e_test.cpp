// Whole tasks whose machine is a real guest under QEMU: hyperwarden, the
// client simulator and the VBoxManage substitute with its QEMU engine. The
// guest (tools/qemu_guest) does what its shared/guest.conf says; the
// scenarios check what reaches the client, the task's log and the host:
// the guest's completion, its floppy payload, its files, the pause of the
// real machine, the forwarded web page, the cut link, the restart from the
// snapshot, the screenshot and the CPU time.
//
// Each boot costs about 4 s of a core; the scenarios group their checks so
// that few boots are needed, and ctest -j runs them side by side. The
// client's control messages come at fixed times after the simulator's
// start; the guest is up about 6 s after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/md5.h"
#include "tests/e2e/e2e_task.h"
#include "tests/e2e_qemu/qemu_support.h"
#include "tests/support/temp_dir.h"

namespace {

bool contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The number that follows part in text (the last occurrence); NAN when
// part is not there.
double number_after(const std::string& text, const std::string& part) {
  size_t at = text.rfind(part);
  return at == std::string::npos ? NAN : std::atof(text.c_str() + at + part.size());
}

// One number the task reported to the client, and when.
struct REPORT {
  double time;  // seconds since the simulator started
  double value;
};

// The numbers of one element in the client's status reports, in order.
std::vector<REPORT> reported(const TASK_RESULT& result, const std::string& element) {
  std::vector<REPORT> reports;
  for (const std::string& line : result.events("receive")) {
    if (transcript_field(line, "channel") != "status_out") continue;
    double value = number_after(transcript_field(line, "text").value_or(""), "<" + element + ">");
    if (!std::isnan(value)) reports.push_back({transcript_time(line), value});
  }
  return reports;
}

// QEMU's CPU time as the test saw it while the task ran: (seconds since the
// task started, CPU seconds), sampled until QEMU has come and gone.
std::vector<REPORT> sample_qemu_cpu(const E2E_TASK& task, double timeout) {
  std::vector<REPORT> samples;
  auto start = std::chrono::steady_clock::now();
  bool seen = false;
  wait_until(
      [&] {
        std::vector<pid_t> qemu = task.hypervisor_processes();
        if (qemu.empty()) return seen;
        seen = true;
        double cpu = process_cpu_seconds(qemu[0]);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (cpu >= 0) samples.push_back({t, cpu});
        return false;
      },
      timeout, 0.1);
  return samples;
}

std::string last_line(const std::string& path) {
  std::vector<std::string> lines = file_lines(path);
  return lines.empty() ? "" : lines.back();
}

std::string base64_decode(const std::string& text) {
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    size_t value = ALPHABET.find(c);
    if (value == std::string::npos) continue;  // padding, line ends
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

uint32_t big_endian_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = at; i < at + 4 && i < bytes.size(); ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

constexpr const char* COMPLETION = "<completion_trigger_file>completed</completion_trigger_file>";

TEST(QemuE2E, GuestCompletesTheTaskWithItsFilesStatusAndMessage) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places;
  E2E_TASK task("qemu_completes");
  prepare_qemu_task(task);
  task.job(std::string(COMPLETION) +
           "<fraction_done_filename>fraction_done</fraction_done_filename>"
           "<heartbeat_filename>heartbeat</heartbeat_filename>"
           "<minimum_heartbeat_interval>5</minimum_heartbeat_interval>"
           "<trickle_trigger_file>progress_report</trickle_trigger_file>"
           "<intermediate_upload_file>partial.dat</intermediate_upload_file>"
           "<enable_floppyio/>");
  // Trickle and upload files are looked at every tenth pass: fourteen work
  // seconds after them hold at least one such pass whenever the guest boots.
  task.guest_conf(
      "RUN_SECS=14\nHB_FILE=heartbeat\nFRACTION_FILE=fraction_done\n"
      "TRICKLE_FILE=progress_report\nTRICKLE_AT=1\nTRICKLE_TEXT='<step>1</step>'\n"
      "UPLOAD_FILE=partial.dat\nUPLOAD_AT=1\nFLOPPY_OUT=floppy_copy.xml\n"
      "EXIT_STATUS=3\nEXIT_NOTICE=1\nEXIT_MESSAGE='results written'\n");
  task.client_options = {"--slot-number", "2"};
  task.start();

  // The guest's heartbeat, watched from the host: it moves once a second.
  std::vector<std::string> beats;
  wait_until(
      [&] {
        std::string beat = last_line(task.slot_file("shared/heartbeat"));
        if (!beat.empty() && (beats.empty() || beats.back() != beat)) beats.push_back(beat);
        return beats.size() >= 4;
      },
      60);
  TASK_RESULT result = task.finish();

  EXPECT_GE(beats.size(), 4u) << result.summary();
  EXPECT_EQ(result.exit_status, 3) << result.summary();
  // The message's line end is not part of it: the notice is on line 3.
  EXPECT_EQ(result.finish_file, "3\nresults written\nnotice\n");
  EXPECT_TRUE(result.logged("VM Completion File Detected."));
  EXPECT_TRUE(result.logged("VM Completion Message: results written."));
  // The guest's console reached the task's log.
  EXPECT_TRUE(result.logged("Guest Log: GUEST: work second 14 of 14"));
  EXPECT_TRUE(
      result.logged("Detected: Heartbeat check (file: 'heartbeat' every 5.000000 seconds)"));
  EXPECT_FALSE(result.logged("VM Heartbeat file specified, but missing"));

  // Progress from the guest's fraction-done file, between start and end.
  std::vector<REPORT> fractions = reported(result, "fraction_done");
  bool midway = false;
  for (const REPORT& fraction : fractions) {
    midway = midway || (fraction.value >= 0.07 && fraction.value <= 0.93);
  }
  EXPECT_TRUE(midway) << result.transcript;

  std::vector<std::string> trickles = result.events("trickle_up");
  EXPECT_TRUE(contains(trickles, "\"variety\":\"progress_report\"")) << result.transcript;
  EXPECT_TRUE(contains(trickles, "<step>1</step>"));
  EXPECT_TRUE(contains(result.events("upload"), "\"name\":\"partial.dat\"")) << result.transcript;

  // The init data, as the guest read it from the floppy drive.
  std::string received = task.read("shared/floppy_copy.xml");
  ASSERT_FALSE(received.empty()) << result.log;
  EXPECT_EQ(received, task.read("init_data.xml").substr(0, received.size()));
  EXPECT_NE(received.find("<slot>2</slot>"), std::string::npos) << received;
  task.expect_nothing_left();
}

// A real guest links its trickle and upload files to a host file with
// "ln -s" over its 9p shared folder: the links were followed, and the host
// file went to the project. The task shows nothing of it.
TEST(QemuE2E, GuestSymlinksOverItsSharedFolderReachNoHostFile) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places;
  TEMP_DIR host("hw_host_");
  const std::string secret = "QUARN-ACCOUNT-KEY-qemu-51c2";
  const std::string account = host.write("account.xml", "<key>" + secret + "</key>\n");
  E2E_TASK task("qemu_links");
  prepare_qemu_task(task);
  task.job(std::string(COMPLETION) +
           "<trickle_trigger_file>progress_report</trickle_trigger_file>"
           "<intermediate_upload_file>partial.dat</intermediate_upload_file>");
  task.write("shared/guest.sh", "ln -s " + account + " /mnt/shared/progress_report && ln -s " +
                                    account + " /mnt/shared/partial.dat && echo 'links made'\n");
  task.guest_conf("RUN_SECS=14\nEXIT_STATUS=3\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 3) << result.summary();
  // The guest made its links (and they were what the host saw).
  EXPECT_TRUE(result.logged("Guest Log: GUEST: links made")) << result.log;
  EXPECT_TRUE(
      result.logged("WARNING: guest file 'progress_report' is a symbolic link or lies behind one: "
                    "not sent, removed"))
      << result.log;
  EXPECT_TRUE(
      result.logged("WARNING: guest file 'partial.dat' is a symbolic link or lies behind one: "
                    "no upload asked for"));
  EXPECT_TRUE(result.events("trickle_up").empty()) << result.transcript;
  EXPECT_TRUE(result.events("upload").empty()) << result.transcript;
  EXPECT_EQ(result.log.find(secret), std::string::npos);
  EXPECT_EQ(result.transcript.find(secret), std::string::npos);
  EXPECT_EQ(result.finish_file.value_or("").find(secret), std::string::npos);
  EXPECT_EQ(host.read("account.xml"), "<key>" + secret + "</key>\n");
  task.expect_nothing_left();
}

TEST(QemuE2E, TwoTasksAtOnceEachGuestReadsItsOwnNameValueFloppy) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places(2);
  struct CASE {
    const char* user;
    const char* userid;
  };
  const CASE cases[] = {{"alice", "12"}, {"bob", "34"}};
  std::vector<std::unique_ptr<E2E_TASK>> tasks;
  for (const CASE& c : cases) {
    auto task = std::make_unique<E2E_TASK>(std::string("qemu_floppy_") + c.user);
    prepare_qemu_task(*task);
    task->job(std::string(COMPLETION) + "<enable_floppyio/><enable_vesk_dataformat/>");
    task->guest_conf("RUN_SECS=5\nFLOPPY_OUT=floppy_copy.txt\n");
    task->client_options = {"--user-name",     c.user,    "--userid", c.userid,
                            "--authenticator", "0123abcd"};
    task->start();
    tasks.push_back(std::move(task));
  }
  // Both machines run at the same time.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& task : tasks) {
          if (task->hypervisor_processes().empty()) return false;
        }
        return true;
      },
      30));
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(cases[i].user);
    TASK_RESULT result = tasks[i]->finish();
    EXPECT_EQ(result.exit_status, 0) << result.summary();
    EXPECT_EQ(result.finish_file, "0\n");
    std::string received = tasks[i]->read("shared/floppy_copy.txt");
    EXPECT_EQ(
        received.rfind(std::string("QUARN_USERNAME=") + cases[i].user +
                           "\nQUARN_AUTHENTICATOR=0123abcd\nQUARN_USERID=" + cases[i].userid + "\n",
                       0),
        0u)
        << received << result.log;
    EXPECT_NE(received.find("QUARN_HOST_TOTAL_CREDIT="), std::string::npos);
    tasks[i]->expect_nothing_left();
  }
}

TEST(QemuE2E, SuspensionPausesTheRealGuest) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places;
  E2E_TASK task("qemu_suspend");
  prepare_qemu_task(task);
  task.job(COMPLETION);
  // The guest keeps a CPU busy while it works, so a pause shows in QEMU's
  // CPU use; its heartbeat stands still while it is paused.
  task.guest_conf("RUN_SECS=14\nBURN=1\nHB_FILE=heartbeat\n");
  task.client_options = {"--schedule", "12:suspend,18:resume"};
  task.start();

  ASSERT_TRUE(task.wait_for_log("(old = 'running', new = 'paused')", 60));
  std::vector<pid_t> qemu = task.hypervisor_processes();
  ASSERT_EQ(qemu.size(), 1u);
  std::string beat_paused = task.read("shared/heartbeat");
  double paused_rate = cpu_rate(qemu[0], 2.5);
  EXPECT_EQ(task.read("shared/heartbeat"), beat_paused);

  EXPECT_TRUE(task.wait_for_log("(old = 'paused', new = 'running')", 30));
  double running_rate = cpu_rate(qemu[0], 2.0);
  TASK_RESULT result = task.finish();

  EXPECT_GE(paused_rate, 0);
  EXPECT_LT(paused_rate, 0.05) << "QEMU kept running while paused\n" << result.log;
  EXPECT_GT(running_rate, 0.25) << "the resumed guest did not work\n" << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_TRUE(result.ran_action("controlvm", "pause"));
  EXPECT_TRUE(result.ran_action("controlvm", "resume"));
  // The guest went on after the resume and did all its work.
  EXPECT_NE(task.read("shared/heartbeat"), beat_paused);
  EXPECT_TRUE(result.logged("GUEST: work second 14 of 14"));
  task.expect_nothing_left();
}

TEST(QemuE2E, WebPageThroughTheForwardedPortAndNetworkSuspensionCutsTheLink) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places;
  E2E_TASK task("qemu_web");
  prepare_qemu_task(task);
  task.job(std::string(COMPLETION) + "<enable_network/><pf_guest_port>80</pf_guest_port>");
  task.guest_conf(
      "RUN_SECS=16\nHTTP_PORT=80\nHTTP_PAGE='page of the qemu_web task'\nLINK_FILE=link\n");
  task.client_options = {"--schedule", "12:suspend_network,17:resume_network"};
  task.start();
  const std::string page = "page of the qemu_web task";
  const std::string link = task.slot_file("shared/link");

  int port = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::string text = task.read("vbox_webapi.xml");
        port = static_cast<int>(number_after(text, "<host_port>"));
        return port > 0;
      },
      30));
  // The cut: the guest sees its cable go and the page is out of reach.
  ASSERT_TRUE(task.wait_for_log("Disabling network access for VM.", 60));
  EXPECT_TRUE(wait_until([&] { return last_line(link) == "down"; }, 10)) << last_line(link) << "\n"
                                                                         << task.read("stderr.txt");
  std::optional<std::string> cut = http_get(port, "/", 2.0);
  EXPECT_TRUE(!cut || cut->find(page) == std::string::npos) << *cut;
  // Back again.
  EXPECT_TRUE(task.wait_for_log("Enabling network access for VM.", 30));
  EXPECT_TRUE(wait_until([&] { return last_line(link) == "up"; }, 10));
  std::optional<std::string> served = http_wait_for(port, page, 15);
  TASK_RESULT result = task.finish();

  ASSERT_TRUE(served) << result.summary();
  EXPECT_NE(served->find(page), std::string::npos) << *served;
  EXPECT_NE(served->substr(0, served->find('\n')).find(" 200 "), std::string::npos) << *served;
  EXPECT_EQ(file_lines(link), (std::vector<std::string>{"up", "down", "up"}));
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_TRUE(contains(
      result.received("graphics_out"),
      "<web_graphics_url>http://localhost:" + std::to_string(port) + "</web_graphics_url>"))
      << result.transcript;
  task.expect_nothing_left();
}

TEST(QemuE2E, QuitSavesTheMachineAndTheRestartGoesOnFromTheSnapshot) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places;
  E2E_TASK task("qemu_restart");
  prepare_qemu_task(task);
  task.job(std::string(COMPLETION) + "<enable_vm_savestate_usage/>");
  // The guest keeps its work seconds on its disk, so a disk restored from
  // the snapshot makes it go on where the snapshot was taken; its
  // fraction-done file, one line a work second, shows where that was. The
  // quit comes after the task's first reading of the VM's CPU time (its
  // tenth pass), so the restart restores the snapshot.
  task.guest_conf("RUN_SECS=14\nPROGRESS_ON_DISK=1\nFRACTION_FILE=fraction_done\n");
  task.client_options = {"--schedule", "15:quit"};
  task.start();
  std::vector<REPORT> qemu_samples = sample_qemu_cpu(task, 60);
  TASK_RESULT first = task.finish();
  ASSERT_EQ(first.temporary_exit_file, "86400\n") << first.summary();
  EXPECT_TRUE(first.ran_action("snapshot", "take"));
  EXPECT_LT(first.index_of({"snapshot"}), first.index_of_action("controlvm", "savestate"));
  task.expect_machine_left_stopped();

  // The CPU time the task reported is QEMU's own: each report holds a
  // value that QEMU's CPU time had shortly before (the task reads it every
  // tenth pass), and none exceeds what QEMU used in all.
  std::string machine_log = task.machine_log();
  double qemu_cpu = number_after(machine_log, "QEMU process CPU time: ");
  ASSERT_FALSE(std::isnan(qemu_cpu)) << machine_log;
  ASSERT_FALSE(qemu_samples.empty());
  double reported_cpu = task.checkpoint_value("cpu_time");
  EXPECT_GT(reported_cpu, 1.0) << "a boot under emulation takes seconds of CPU";
  EXPECT_LE(reported_cpu, qemu_cpu + 0.05);
  for (const REPORT& report : reported(first, "current_cpu_time")) {
    if (report.value == 0) continue;  // before the first reading
    double nearest = 1e9;
    for (const REPORT& sample : qemu_samples) {
      if (sample.time <= report.time + 0.5)
        nearest = std::min(nearest, std::fabs(sample.value - report.value));
    }
    EXPECT_LT(nearest, 0.3) << "reported " << report.value << " s at " << report.time << " s";
  }
  const std::string fraction_file = task.slot_file("shared/fraction_done");
  const size_t done_before_quit = file_lines(fraction_file).size();
  ASSERT_GE(done_before_quit, 2u) << machine_log;

  task.client_options.clear();
  TASK_RESULT second = task.run();
  EXPECT_EQ(second.exit_status, 0) << second.summary();
  EXPECT_TRUE(second.ran_action("snapshot", "restorecurrent"));
  EXPECT_TRUE(second.logged("Restore completed."));
  // The restarted guest's console reaches the task log, though its new VM
  // log counts time from zero again.
  EXPECT_TRUE(second.logged("Guest Log: GUEST: resuming at work second ")) << second.log;
  // The work seconds of the second run follow on from the snapshot's, at
  // most the one or two seconds between the snapshot and the quit earlier.
  std::vector<std::string> fractions = file_lines(fraction_file);
  ASSERT_GT(fractions.size(), done_before_quit) << second.log;
  std::vector<long> seconds;
  for (size_t i = done_before_quit; i < fractions.size(); ++i) {
    seconds.push_back(std::lround(std::atof(fractions[i].c_str()) * 14));
  }
  EXPECT_GE(seconds.front(), static_cast<long>(done_before_quit) - 1) << fractions.size();
  EXPECT_LE(seconds.front(), static_cast<long>(done_before_quit) + 1);
  EXPECT_EQ(seconds.back(), 14);
  EXPECT_EQ(seconds.back() - seconds.front() + 1, static_cast<long>(seconds.size()));
  // The reports of the second run count on from the first run's CPU time.
  std::vector<REPORT> cpu_reports = reported(second, "current_cpu_time");
  ASSERT_FALSE(cpu_reports.empty());
  EXPECT_GE(cpu_reports.front().value, reported_cpu - 0.01);
  task.expect_nothing_left();
}

TEST(QemuE2E, AbortLogsTheGuestsScreenshot) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places;
  E2E_TASK task("qemu_abort");
  prepare_qemu_task(task);
  task.job(COMPLETION);
  task.guest_conf("RUN_SECS=60\n");
  task.client_options = {"--schedule", "10:abort"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 194) << result.summary();
  EXPECT_EQ(result.finish_file, "194\n");
  EXPECT_TRUE(result.ran_action("controlvm", "screenshotpng"));
  EXPECT_TRUE(result.logged("Screenshot completed."));

  const std::string header = "Screen Shot Information (Base64 Encoded PNG):\nMD5 Signature: ";
  size_t at = result.log.find(header);
  ASSERT_NE(at, std::string::npos) << result.log;
  std::string digest = result.log.substr(at + header.size(), 32);
  size_t data = result.log.find("Data: ", at);
  ASSERT_NE(data, std::string::npos);
  data += 6;
  std::string png = base64_decode(result.log.substr(data, result.log.find('\n', data) - data));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_GT(big_endian_at(png, 16), 0u);  // width
  EXPECT_GT(big_endian_at(png, 20), 0u);  // height
  EXPECT_EQ(md5_string(png), digest);
  task.expect_nothing_left();
}

}  // namespace
