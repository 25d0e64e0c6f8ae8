// The VBoxManage substitute's QEMU engine on its own, through the
// substitute's command line: a machine with a real VDI disk and the shared
// folder runs the test guest under QEMU. Two boots serve every check: the
// first shows QEMU as the machine's process, its VNC server, the guest's
// console in VBox.log, pause, screenshot, cable, traffic counters, a disk
// snapshot and savestate; the second starts from the restored snapshot
// with the cable pulled, is capped and is killed. A start without QEMU or
// guest boots nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_qemu/qemu_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vboxmanage_substitute.h"

namespace {

bool alive(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
         stat[close_paren + 2] != 'Z';
}

pid_t parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos ? -1 : std::atoi(stat.c_str() + close_paren + 4);
}

// A TCP port on the loopback address that nothing listens on now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The first bytes a server on the loopback port says on its own; "" when
// it cannot be reached or says nothing within two seconds.
std::string greeting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string text;
  pollfd entry{fd, POLLIN, 0};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      poll(&entry, 1, 2000) > 0) {
    char buffer[64];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The number after prefix on the last line of text that has it; -1 when none.
double last_number_after(const std::string& text, const std::string& prefix) {
  size_t at = text.rfind(prefix);
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + prefix.size(), nullptr);
}

class QemuEngineTest : public ::testing::Test {
 protected:
  QemuEngineTest() : dir_("qemu_engine_") {
    home = dir_.make_subdir("home");
    slot = dir_.make_subdir("slot");
    shared = dir_.make_subdir("slot/shared");
    // A test that dies leaves its machine running: it ends itself soon.
    add_vboxmanage_fault(home, "vm_lifetime 300");
  }

  ~QemuEngineTest() override {
    // No guest outlives its test.
    SUBSTITUTE_RUN running = vbm({"list", "runningvms"});
    if (running.out.find("\"vm\"") != std::string::npos) vbm({"controlvm", "vm", "poweroff"});
  }

  // "VBoxManage -q args..." in the slot with the QEMU engine, the guest
  // getting the kernel command-line words of append.
  SUBSTITUTE_RUN vbm(std::vector<std::string> args, const std::string& append = "",
                     std::vector<std::string> env = {}) {
    args.insert(args.begin(), "-q");
    std::vector<std::string> settings = qemu_engine_environment(append);
    settings.insert(settings.end(), env.begin(), env.end());
    return run_vboxmanage_substitute(home, args, slot, settings);
  }

  // Registers "vm": 128 MB, NAT, a real VDI on SATA, the shared folder.
  void create_machine() {
    std::string error;
    ASSERT_TRUE(make_vdi(slot + "/disk.vdi", 16, &error)) << error;
    const std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Linux26_64", "--register"},
        {"modifyvm", "vm", "--memory", "128", "--nic1", "nat"},
        {"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI"},
        {"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/disk.vdi"},
        {"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", shared},
    };
    for (const std::vector<std::string>& step : steps) {
      SUBSTITUTE_RUN run = vbm(step);
      ASSERT_EQ(run.status, 0) << step[0] << ": " << run.err;
    }
  }

  std::string info(const std::string& key) {
    SUBSTITUTE_RUN run = vbm({"showvminfo", "vm", "--machinereadable"});
    std::smatch match;
    if (!std::regex_search(run.out, match, std::regex("(^|\\n)" + key + "=\"?([^\"\\n]*)")))
      return "";
    return match[2];
  }
  std::string state() { return info("VMState"); }
  std::string vm_log() { return read_text(slot + "/vm/Logs/VBox.log"); }
  // The work second the guest last wrote into its heartbeat file; -1 before.
  int heartbeat() {
    std::string text = read_text(shared + "/hb");
    return text.empty() ? -1 : std::atoi(text.c_str());
  }
  // A counter of debugvm statistics; -1 when it is not there.
  double counter(const std::string& name) {
    SUBSTITUTE_RUN run = vbm({"debugvm", "vm", "statistics", "--pattern", name});
    std::smatch match;
    if (run.status != 0 || !std::regex_search(run.out, match, std::regex("c=\"(\\d+)\"")))
      return -1;
    return std::strtod(match[1].str().c_str(), nullptr);
  }
  std::string overlay_snapshots() {
    std::string output;
    run_program({"sh", "-c", "qemu-img snapshot -l \"" + slot + "\"/vm/Snapshots/*.qcow2"},
                &output);
    return output;
  }

  std::string home, slot, shared;

 private:
  TEMP_DIR dir_;
};

TEST_F(QemuEngineTest, StartWithoutQemuOrGuestFailsNamingWhatIsMissing) {
  HW_SKIP_WITHOUT_QEMU();
  create_machine();
  std::string empty_dir = slot + "/no-guest";
  ASSERT_EQ(run_program({"mkdir", "-p", empty_dir}), 0);
  const struct {
    const char* label;
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      {"no guest named",
       {"VBOXSIM_QEMU_GUEST="},
       "VBOXSIM_QEMU_GUEST does not name the guest's directory"},
      {"guest not built",
       {"VBOXSIM_QEMU_GUEST=" + empty_dir},
       "cannot read '" + empty_dir + "/vmlinux'"},
      {"no QEMU",
       {"VBOXSIM_QEMU_BINARY=" + slot + "/qemu-system-x86_64"},
       "cannot find QEMU: '" + slot + "/qemu-system-x86_64' is not an executable program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SUBSTITUTE_RUN run = vbm({"startvm", "vm", "--type", "headless"}, "", c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("NS_ERROR_FAILURE (0x80004005)"), std::string::npos) << run.err;
    EXPECT_EQ(state(), "poweroff");
    EXPECT_EQ(vm_log().find("Process ID:"), std::string::npos) << "no machine process was started";
  }
}

TEST_F(QemuEngineTest, RealGuestPausesSnapshotsIsSavedAndRestartsFromTheRestoredDisk) {
  HW_SKIP_WITHOUT_QEMU();
  QEMU_PLACES places;
  create_machine();
  const int web_port = free_port();
  ASSERT_GT(web_port, 0);
  ASSERT_EQ(
      vbm({"modifyvm", "vm", "--natpf1", ",tcp,127.0.0.1," + std::to_string(web_port) + ",,80"})
          .status,
      0);
  const int desktop_port = free_port();
  ASSERT_GE(desktop_port, 5900) << "QEMU serves VNC on 5900 and up";
  ASSERT_EQ(vbm({"modifyvm", "vm", "--vrde", "on", "--vrdeaddress", "127.0.0.1", "--vrdeport",
                 std::to_string(desktop_port)})
                .status,
            0);
  const std::string guest =
      "RUN_SECS=100000 END=none HB_FILE=hb HB_SECS=1 LINK_FILE=link PROGRESS_ON_DISK=1";

  // First boot: the machine's process is QEMU, a child of the VM process.
  SUBSTITUTE_RUN start = vbm({"startvm", "vm", "--type", "headless"}, guest + " HTTP_PORT=80");
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(state(), "running");
  const pid_t qemu = logged_process_id(vm_log());
  ASSERT_GT(qemu, 0) << vm_log();
  char exe[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(qemu) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_NE(std::string(exe).find("qemu-system-x86_64"), std::string::npos) << exe;
  const pid_t vm_process = parent_of(qemu);
  EXPECT_NE(vm_process, getpid());
  EXPECT_EQ(read_text("/proc/" + std::to_string(vm_process) + "/cmdline")
                .compare(0, 13, std::string("VBoxHeadless\0", 13)),
            0);

  // The remote desktop is QEMU's VNC server.
  EXPECT_EQ(greeting(desktop_port).compare(0, 4, "RFB "), 0);

  // The guest's console lines are in VBox.log, with the log's time stamps.
  ASSERT_TRUE(wait_until([&] { return heartbeat() >= 2; }, 90)) << vm_log();
  EXPECT_TRUE(std::regex_search(
      vm_log(),
      std::regex(
          "\\n\\d\\d:\\d\\d:\\d\\d\\.\\d{6} VMMDev: Guest Log: GUEST: folder shared mounted\\n")))
      << vm_log();
  EXPECT_EQ(file_lines(shared + "/link"), std::vector<std::string>{"up"});

  // The guest's page through the forwarded port, counted on the first adapter.
  ASSERT_TRUE(http_wait_for(web_port, "hello from the guest", 30).has_value());
  double sent = counter("/Devices/*/TransmitBytes"), received = counter("/Devices/*/ReceiveBytes");
  EXPECT_GT(sent, 100) << "the response left the guest";
  EXPECT_GT(received, 40) << "the request reached the guest";
  ASSERT_EQ(vbm({"debugvm", "vm", "statistics", "--reset"}).status, 0);
  EXPECT_LT(counter("/Devices/*/TransmitBytes"), sent)
      << "counted again from the reset (the connection's last packets may come after it)";

  // A reset would crash a guest booted from its kernel file: refused.
  SUBSTITUTE_RUN reset = vbm({"controlvm", "vm", "reset"});
  EXPECT_EQ(reset.status, 1);
  EXPECT_NE(reset.err.find("cannot reset a guest booted from its kernel file"), std::string::npos)
      << reset.err;
  EXPECT_EQ(state(), "running");

  // Paused: QEMU's CPU falls to almost nothing and the guest does no work.
  ASSERT_EQ(vbm({"controlvm", "vm", "pause"}).status, 0);
  EXPECT_EQ(state(), "paused");
  const int paused_at = heartbeat();
  EXPECT_LT(cpu_rate(qemu, 1.0), 0.05);
  EXPECT_EQ(heartbeat(), paused_at);
  // A screenshot of the real screen, taken while paused.
  SUBSTITUTE_RUN shot = vbm({"controlvm", "vm", "screenshotpng", slot + "/screen.png"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  std::string png = read_text(slot + "/screen.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x02\xd0\0\0\x01\x90", 8)) << "720 x 400";
  // A snapshot of the paused guest's disk, which holds its work second.
  SUBSTITUTE_RUN take = vbm({"snapshot", "vm", "take", "s1"});
  ASSERT_EQ(take.status, 0) << take.err;
  std::smatch taken;
  ASSERT_TRUE(std::regex_search(take.out, taken, std::regex("UUID: ([0-9a-f-]{36})")));
  ASSERT_EQ(vbm({"controlvm", "vm", "resume"}).status, 0);
  EXPECT_EQ(state(), "running");
  ASSERT_TRUE(wait_until([&] { return heartbeat() >= paused_at + 4; }, 30))
      << "the guest works on after the resume";

  // The cable: the guest sees its carrier go and come back.
  ASSERT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "off"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return file_lines(shared + "/link").size() == 2; }, 10));
  ASSERT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "on"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return file_lines(shared + "/link").size() == 3; }, 10));
  EXPECT_EQ(file_lines(shared + "/link"), (std::vector<std::string>{"up", "down", "up"}));

  // savestate ends QEMU and leaves a saved machine whose state is its disk.
  const double cpu_before = process_cpu_seconds(qemu);
  ASSERT_EQ(vbm({"controlvm", "vm", "savestate"}).status, 0);
  EXPECT_EQ(state(), "saved");
  EXPECT_TRUE(wait_until([&] { return !alive(qemu); }, 10));
  const double logged_cpu = last_number_after(vm_log(), "QEMU process CPU time: ");
  EXPECT_GE(logged_cpu, cpu_before - 0.01) << vm_log();
  EXPECT_LT(logged_cpu, cpu_before + 2);
  const int worked = heartbeat();
  EXPECT_NE(overlay_snapshots().find(" " + taken[1].str() + " "), std::string::npos)
      << overlay_snapshots();

  // Restored, the disk goes back to the snapshot; the cable is pulled.
  SUBSTITUTE_RUN restore = vbm({"snapshot", "vm", "restorecurrent"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(state(), "saved");
  ASSERT_EQ(vbm({"modifyvm", "vm", "--cableconnected1", "off"}).status, 0);
  // This time the guest keeps a CPU busy.
  std::ofstream(shared + "/guest.sh") << "while :; do :; done\n";

  // Second boot, afresh from the restored disk.
  start = vbm({"startvm", "vm", "--type", "headless"}, guest);
  ASSERT_EQ(start.status, 0) << start.err;
  const pid_t second = logged_process_id(vm_log());
  ASSERT_GT(second, 0);
  EXPECT_NE(second, qemu);
  int resumed_at = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        resumed_at =
            static_cast<int>(last_number_after(vm_log(), "GUEST: resuming at work second "));
        return resumed_at >= 0;
      },
      90))
      << vm_log();
  EXPECT_GE(resumed_at, paused_at);
  EXPECT_LE(resumed_at, paused_at + 1);
  EXPECT_LT(resumed_at, worked) << "not the disk as it was saved";
  EXPECT_TRUE(wait_until([&] { return file_lines(shared + "/link").size() == 4; }, 10));
  EXPECT_EQ(file_lines(shared + "/link").back(), "down");

  // The CPU cap: enforced through a cgroup where one can be written.
  EXPECT_GT(cpu_rate(second, 1.0), 0.3) << "the busy guest uses its CPU";
  ASSERT_EQ(vbm({"controlvm", "vm", "cpuexecutioncap", "25"}).status, 0);
  std::string log = vm_log();
  if (log.find("CPU execution cap 25% applied through the cgroup") != std::string::npos) {
    EXPECT_LT(cpu_rate(second, 2.0), 0.35) << "and is held to the cap";
  } else {
    EXPECT_NE(log.find("CPU execution cap 25% recorded; not enforced"), std::string::npos) << log;
  }

  // QEMU killed from outside: the machine is aborted.
  ASSERT_EQ(kill(second, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return state() == "aborted"; }, 10)) << state();
  EXPECT_NE(vm_log().find("QEMU was killed by signal 9"), std::string::npos);
}

}  // namespace
