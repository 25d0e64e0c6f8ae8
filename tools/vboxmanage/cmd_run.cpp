// Run-control commands of the VBoxManage substitute: startvm, controlvm,
// snapshot, debugvm. They act on the machine's VM process (vm_process.h)
// when it runs, and on the stored state otherwise.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/option_cursor.h"
#include "tools/vboxmanage/port_forward_rules.h"
#include "tools/vboxmanage/machine_info.h"
#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/qemu_engine.h"
#include "tools/vboxmanage/vm_process.h"

namespace {

// Only the call text varies between callers; the component, file name and number are the same for
// each console error. The callers in this file pass string literals as context.
ERROR_ORIGIN console_origin(const char* context) {
  return {"ConsoleWrap", "IConsole", context, "VBoxManageControlVM.cpp", 460, true};
}

// A small grey PNG image: the screenshot of a text-mode guest.
std::string screenshot_png() {
  // Bitwise CRC-32 over the reflected polynomial, with no table. 0 - (crc & 1) is all ones when
  // the low bit is set and zero otherwise, so the polynomial is mixed in without a branch.
  auto crc32 = [](const std::string& data) {
    unsigned long crc = 0xffffffffUL;
    for (unsigned char byte : data) {
      crc ^= byte;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320UL & (0UL - (crc & 1)));
    }
    return crc ^ 0xffffffffUL;
  };
  // PNG stores its integers with the highest byte first, so 272 becomes the bytes 00 00 01 10.
  auto be32 = [](unsigned long value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
      out[static_cast<size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    return out;
  };
  // A PNG chunk is length, type, data and checksum. The length counts the data alone, while the
  // checksum covers type and data together; readers reject a chunk that mixes these up.
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(data.size()) + type + data + be32(crc32(type + data));
  };
  // Each row is one filter byte plus 16 pixels, so raw ends up as 16 * 17 = 272 bytes. A single
  // stored deflate block has a 16-bit length, so raw must stay within 65535 bytes if the size is
  // raised.
  const int width = 16, height = 16;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) raw += static_cast<char>(((x + y) % 2) ? 0x20 : 0x80);
  }
  // Adler-32 of the uncompressed rows, which the zlib format wants at its end: a is a running sum
  // that starts at 1, b the sum of the successive values of a, both modulo 65521.
  unsigned long a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  std::string zlib = "\x78\x01";
  zlib += '\x01';  // one final stored block
  // A stored block gives its length low byte first and then the complement of that length. For 272
  // (0x0110) the four bytes are 10 01 EF FE.
  zlib += static_cast<char>(raw.size() & 0xff);
  zlib += static_cast<char>(raw.size() >> 8);
  zlib += static_cast<char>(~raw.size() & 0xff);
  zlib += static_cast<char>((~raw.size() >> 8) & 0xff);
  zlib += raw + be32((b << 16) | a);
  // After width and height come bit depth 8, colour type 0 (grey), and zero for compression,
  // filter and interlace. The explicit length 5 is needed because a plain C string would end at
  // the first zero byte.
  std::string header = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) +
         chunk("IEND", "");
}

// A pid of 0 means that no VM process is recorded. The commands below use this test, not the state
// string, to choose between asking the process and working on the stored data.
bool vm_holds(const MACHINE& machine) { return machine.vm_process.pid != 0; }

// Sends a request to the machine's VM process with the store unlocked and a
// session held; the store is locked again afterwards and machine found anew.
bool request_vm(CONTEXT& ctx, MACHINE*& machine, const std::string& request, std::string& reply) {
  // The uuid is copied first because machine points into the store, and other runs may change the
  // store once it is unlocked. It is the key for finding the machine again.
  std::string uuid = machine->uuid;
  hold_session(ctx, *machine);
  ctx.store.unlock();
  bool ok = vm_request(ctx.store.home(), uuid, request, reply);
  if (!lock_store(ctx)) return false;
  machine = ctx.store.find_machine_by_uuid(uuid);
  // False can mean that the request failed or that the machine has gone. Callers tell the two
  // apart by testing machine for null, and print reply as the error text when it is still there.
  return ok && machine;
}

// Pattern of debugvm: '*' matches any run of characters, '?' one; several
// patterns separated by '|'.
bool wildcard_match(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  // A star either matches nothing, and the rest of the pattern is tried here, or swallows one
  // character and stays in force. With "a*c" and "abc" the star first tries "c" against "bc",
  // fails, takes the "b" and then matches.
  if (*pattern == '*')
    return wildcard_match(pattern + 1, text) || (*text && wildcard_match(pattern, text + 1));
  if (*text == '\0') return false;
  return (*pattern == '?' || *pattern == *text) && wildcard_match(pattern + 1, text + 1);
}

bool pattern_matches(const std::string& patterns, const std::string& name) {
  // No pattern at all selects everything. This differs from an empty piece between two bars, which
  // matches just an empty name.
  if (patterns.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t bar = patterns.find('|', start);
    std::string one =
        patterns.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (wildcard_match(one.c_str(), name.c_str())) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

// Prints the snapshot tree depth first. Each call scans the whole list for children of parent and
// recurses into each of them, so a child follows its parent whatever the stored order. The first
// call passes an empty parent, which selects the roots.
std::string snapshot_list(const MACHINE& machine, const std::string& parent, int depth,
                          bool details) {
  std::string out;
  for (const SNAPSHOT& s : machine.snapshots) {
    if (s.parent != parent) continue;
    // Three spaces for a root, six for its children, nine for theirs.
    std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
    // The star marks the current snapshot, the one that the next take will use as parent.
    out += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
           (s.uuid == machine.current_snapshot ? " *" : "") + "\n";
    if (!s.description.empty() || details) out += indent + "Description: " + s.description + "\n";
    out += snapshot_list(machine, s.uuid, depth + 1, details);
  }
  return out;
}

void print_no_snapshots() {
  std::printf("%s\n", tr("This machine does not have any snapshots").c_str());
}

// Also used by qemu_disk_snapshot for failed restores and deletes, so those errors name the
// TakeSnapshot call as well.
const ERROR_ORIGIN take_snapshot_origin{"MachineWrap",
                                        "IMachine",
                                        "TakeSnapshot(Bstr(name).raw(), Bstr(desc).raw(), fPause, "
                                        "bstrSnapshotId.asOutParam(), progress.asOutParam())",
                                        "VBoxManageSnapshot.cpp",
                                        553,
                                        true};

// With the QEMU engine a snapshot is an internal snapshot of the disks'
// overlays: through the VM process while the machine runs, with qemu-img
// on a stopped machine. operation is "-c" (take), "-a" (restore) or "-d"
// (delete). False with the error printed.
bool qemu_disk_snapshot(CONTEXT& ctx, MACHINE*& machine, const char* operation,
                        const std::string& uuid) {
  std::string error;
  // While a VM process exists, the work goes through it. Restore is refused earlier for such a
  // machine, so the requests sent from here are take and delete.
  if (vm_holds(*machine)) {
    std::string request =
        std::string(operation[1] == 'c' ? "snapshot-take " : "snapshot-delete ") + uuid;
    if (request_vm(ctx, machine, request, error)) return true;
    // The machine vanished while the store was unlocked. The caller still gets false and must not
    // touch machine, which is null now.
    if (!machine) return false;
  } else {
    std::string img;
    if (qemu_img_from_environment(img, error) &&
        overlay_snapshot(img, qemu_disks_of(ctx.store, *machine), operation, uuid, error)) {
      return true;
    }
  }
  // error holds either the VM process's reply or the text from the qemu-img step, depending on the
  // branch taken above.
  print_api_error("Could not " +
                      std::string(operation[1] == 'c'   ? "take"
                                  : operation[1] == 'a' ? "restore"
                                                        : "delete") +
                      " the disk snapshot: " + error,
                  VBOX_E_IPRT_ERROR, take_snapshot_origin);
  return false;
}

// A snapshot that takes its time (the snapshot_seconds knob): the machine
// shows the state of a snapshot in progress meanwhile, then the one it had.
// The guest's clock goes on (the real pausing take stops it).
bool take_time(CONTEXT& ctx, MACHINE*& machine, double seconds, const std::string& state) {
  // Both strings are copied before the unlock: the uuid to find the machine again, the old state
  // to put back after the pause.
  std::string uuid = machine->uuid, before = machine->state;
  hold_session(ctx, *machine);
  // The state is set and marked dirty before the unlock, so that other runs can see the snapshot
  // in progress during the sleep.
  machine->set_state(state);
  machine->dirty = true;
  ctx.store.unlock();
  // Splits the seconds into whole seconds and nanoseconds: 2.5 becomes 2 and 500000000.
  struct timespec pause = {
      static_cast<time_t>(seconds),
      static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  nanosleep(&pause, nullptr);
  if (!lock_store(ctx)) return false;
  machine = ctx.store.find_machine_by_uuid(uuid);
  if (!machine) {
    print_machine_not_found(uuid, "VBoxManageSnapshot.cpp");
    return false;
  }
  // The old state is put back just when the temporary one is still in place. If another run or the
  // VM process changed the state meanwhile, that newer state stays.
  if (machine->state == state) {
    machine->set_state(before);
    machine->dirty = true;
  }
  return true;
}

// A savestate that takes its time: the VM process writes the state while
// this run shows its progress (a step each tenth), as the real tool follows
// the save's progress object. The save goes on if this run is killed.
int wait_for_save(CONTEXT& ctx, MACHINE*& machine) {
  std::string uuid = machine->uuid;
  // The store must be free during the wait, because the end of the save is recognised later by the
  // stored state having become "saved".
  ctx.store.unlock();
  // Standard output is buffered while write_all goes straight to descriptor 2, so earlier output
  // is flushed first to keep the order.
  std::fflush(stdout);
  write_all(2, "0%...");
  int shown = 0;
  std::string reply;
  // The loop ends when the process no longer answers, which happens on success and on failure
  // alike. The stored state read after it decides which one it was.
  while (vm_request(ctx.store.home(), uuid, "saveprogress", reply)) {
    // The reply is a fraction from 0 to 1. A first reply of 0.37 gives tenth 3 and prints 10%, 20%
    // and 30%; the next reply goes on from there. The bound of 10 holds 100% back until the save
    // is confirmed.
    int tenth = static_cast<int>(std::strtod(reply.c_str(), nullptr) * 10);
    for (; shown + 1 <= tenth && shown + 1 < 10; ++shown)
      write_all(2, std::to_string((shown + 1) * 10) + "%...");
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (!lock_store(ctx)) return EXIT_API_FAILURE;
  machine = ctx.store.find_machine_by_uuid(uuid);
  if (machine && machine->state == "saved") {
    // A fast save may end between two polls, so the steps not yet shown are filled in and the
    // progress line is complete.
    for (; shown + 1 < 10; ++shown) write_all(2, std::to_string((shown + 1) * 10) + "%...");
    write_all(2, "100%\n");
    return EXIT_OK;
  }
  write_all(2, "\n");
  print_api_error("The VM process ended before the state was saved", NS_ERROR_FAILURE,
                  {"ConsoleWrap", "IConsole", nullptr, nullptr, 0, false});
  return EXIT_API_FAILURE;
}

}  // namespace

int cmd_startvm(CONTEXT& ctx) {
  // Options and names may be mixed in any order. The type and the environment entries apply to
  // every named machine, and the last --type given wins.
  std::vector<std::string> names, extra_env;
  std::string type = "gui";
  OPTION_CURSOR cursor(ctx.args, 0);
  while (cursor.next()) {
    const std::string option = cursor.name();
    if (option == "--type" || option == "-type" || option == "--putenv" || option == "-E") {
      std::string value;
      if (!cursor.value(value)) return missing_argument(ctx, option);
      if (option == "--type" || option == "-type") {
        type = value;
      } else {
        extra_env.push_back(value);
      }
    } else if (!option.empty() && option[0] != '-') {
      names.push_back(option);
    } else {
      return unknown_option(ctx, option);
    }
  }
  if (names.empty()) return syntax_error(ctx, "at least one VM name or UUID required");
  // A counted start failure reaches the VM process as its knob.
  if (!ctx.start_failure.empty()) {
    // These three values describe hardware virtualization and go into one variable, the others
    // into the startup one: "kvm" gives VBOXSIM_HWVIRT=kvm. The entry is added once and so reaches
    // each machine of this run.
    bool hardware = ctx.start_failure == "kvm" || ctx.start_failure == "disabled" ||
                    ctx.start_failure == "missing";
    extra_env.push_back((hardware ? "VBOXSIM_HWVIRT=" : "VBOXSIM_STARTUP_FAILURE=") +
                        ctx.start_failure);
  }
  if (type != "gui" && type != "headless" && type != "sdl" && type != "separate") {
    print_error("Invalid session type '" + type + "'");
    return EXIT_API_FAILURE;
  }
  // One machine that fails does not stop the rest. The status turns to failure at the first error
  // and is not set back by later successes.
  int status = EXIT_OK;
  for (const std::string& name : names) {
    MACHINE* machine = lock_and_find(ctx, name, "VBoxManageMisc.cpp");
    if (!machine) {
      status = EXIT_API_FAILURE;
      continue;
    }
    if (!acquire_machine(ctx, machine, LOCK_KIND::SPAWN)) {
      status = EXIT_API_FAILURE;
      continue;
    }
    std::printf("%s \"%s\" to power on...\n", tr("Waiting for VM").c_str(), name.c_str());
    // Flushed so that the message is out before the launch, which may take a while.
    std::fflush(stdout);
    // Media that are gone stop the start, as the real front end cannot open them.
    std::string missing;
    for (const ATTACHMENT& a : machine->config.attachments) {
      // An attachment without a medium, such as an empty drive, has nothing to check.
      if (a.medium.empty()) continue;
      MEDIUM* medium = ctx.store.find_medium_by_uuid(a.medium);
      if (!medium) {
        missing = "Could not find a medium with UUID {" + a.medium + "}";
      } else if (!path_exists(medium->location)) {
        missing = "Could not open the medium '" + medium->location +
                  "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + medium->location +
                  "' (VERR_FILE_NOT_FOUND)";
      }
      // The first missing medium is enough to refuse the start, and it is the one reported.
      if (!missing.empty()) break;
    }
    if (!missing.empty()) {
      print_api_error(missing, NS_ERROR_FAILURE,
                      {"MediumWrap", "IMedium", nullptr, nullptr, 0, false});
      status = EXIT_API_FAILURE;
      ctx.store.unlock();
      continue;
    }
    // The launch runs with the store unlocked, when the pointer into the store may no longer be
    // used, so it gets its own copy of the machine.
    MACHINE copy = *machine;
    hold_session(ctx, *machine);
    ctx.store.unlock();
    LAUNCH_RESULT launched = launch_vm_process(ctx.store.home(), copy, extra_env);
    if (!launched.up) {
      // A VM process that died is the machine's failure; a power-up that failed, the console's.
      bool died = launched.died;
      print_api_error(launched.message, NS_ERROR_FAILURE,
                      {died ? "MachineWrap" : "ConsoleWrap", died ? "IMachine" : "IConsole",
                       nullptr, nullptr, 0, false});
      status = EXIT_API_FAILURE;
    } else {
      std::printf("VM \"%s\" has been successfully started.\n", name.c_str());
    }
    // The session is given back whether or not the launch worked. The machine is looked up by uuid
    // again, since it may have been removed while the store was unlocked.
    if (lock_store(ctx)) {
      if (MACHINE* again = ctx.store.find_machine_by_uuid(copy.uuid))
        ctx.store.release_session(*again);
    }
    // Cleared in each round so that the next name does not start with the claim of the machine
    // just handled.
    ctx.claimed_uuid.clear();
    ctx.store.unlock();
  }
  return status;
}

int cmd_controlvm(CONTEXT& ctx) {
  if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
  const std::string& name = ctx.args[0];
  const std::string sub = ctx.args[1];
  std::vector<std::string> rest(ctx.args.begin() + 2, ctx.args.end());
  // The sub-command and its arguments are checked before the machine is asked.
  std::string request;
  // Some sub-commands end in an adapter number. "setlinkstate2" is split into base "setlinkstate"
  // and index 2. Without digits the index stays 0, so a bare "natpf" fails the range check below
  // and is reported as unknown.
  std::string base = sub;
  int index = 0;
  while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back()))) base.pop_back();
  if (base.size() < sub.size()) index = std::atoi(sub.c_str() + base.size());
  bool on = false;
  unsigned long long number = 0;
  if (sub == "pause" || sub == "resume" || sub == "poweroff" || sub == "savestate" ||
      sub == "reset" || sub == "acpipowerbutton") {
    if (!rest.empty()) return unknown_option(ctx, rest[0]);
    // These sub-commands go to the VM process under their own names. Those with arguments build a
    // short text instead, such as "link 2 on" or "cap 50".
    request = sub;
  } else if (base == "setlinkstate" && index >= 1 && index <= 8) {
    if (rest.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    if (!parse_on_off(rest[0], on))
      return syntax_error(ctx, "Invalid link state '" + rest[0] + "'");
    request = "link " + std::to_string(index) + (on ? " on" : " off");
  } else if (sub == "cpuexecutioncap") {
    if (rest.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
    if (!parse_uint(rest[0], number) || number < 1 || number > 100) {
      print_error("Invalid ExecutionCap number '" + rest[0] + "'");
      return EXIT_API_FAILURE;
    }
    request = "cap " + std::to_string(number);
  } else if (sub == "screenshotpng") {
    // No request is built for screenshots or natpf; both branches return before the common request
    // further down.
    if (rest.empty() || rest.size() > 2) {
      print_error("Incorrect number of parameters.");
      return EXIT_API_FAILURE;
    }
  } else if (base == "natpf" && index >= 1 && index <= 8) {
    // Two forms are accepted: one argument that is a rule, or the word "delete" followed by a rule
    // name.
    if (rest.empty() || (rest[0] == "delete" && rest.size() != 2) ||
        (rest[0] != "delete" && rest.size() != 1)) {
      return syntax_error(ctx, "Incorrect number of parameters");
    }
  } else {
    return unknown_option(ctx, sub);
  }
  MACHINE* machine = lock_and_find(ctx, name, "VBoxManageControlVM.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::SHARED)) return EXIT_API_FAILURE;
  if (!vm_holds(*machine)) {
    print_not_running(ctx, name);
    return EXIT_API_FAILURE;
  }
  // A copy of the state as it was when the machine was locked. The pause and resume checks below
  // use it before anything is sent.
  std::string state = machine->state;
  // The path is made absolute on this side because the VM process writes the file and may have
  // another working directory.
  if (sub == "screenshotpng" && qemu_engine_selected()) {
    // QEMU draws the guest's real screen.
    std::string path = absolute_path(rest[0]), reply;
    if (!request_vm(ctx, machine, "screenshot " + path, reply)) {
      if (!machine) {
        print_not_running(ctx, name);
        return EXIT_API_FAILURE;
      }
      print_api_error(reply, VBOX_E_IPRT_ERROR,
                      console_origin("TakeScreenShotToArray(displayIdx, width, height, "
                                     "BitmapFormat_PNG, ComSafeArrayAsOutParam(saScreenshot))"));
      return EXIT_API_FAILURE;
    }
    return EXIT_OK;
  }
  if (sub == "screenshotpng") {
    std::string path = absolute_path(rest[0]);
    if (!write_file_atomic(path, screenshot_png())) {
      print_api_error(
          "Failed to write the screenshot to '" + path + "' (" + std::strerror(errno) + ")",
          VBOX_E_IPRT_ERROR,
          console_origin("TakeScreenShotToArray(displayIdx, width, height, BitmapFormat_PNG, "
                         "ComSafeArrayAsOutParam(saScreenshot))"));
      return EXIT_API_FAILURE;
    }
    return EXIT_OK;
  }
  if (base == "natpf") {
    // The runtime form of modifyvm --natpfN: the rule goes into the settings too.
    int status =
        rest[0] == "delete"
            ? delete_port_forward(machine->config, index, rest[1], "VBoxManageControlVM.cpp")
            : add_port_forward(ctx, machine->config, index, rest[0], "VBoxManageControlVM.cpp");
    // A rule that was refused leaves the settings as they were, so the machine is marked for
    // saving on success alone.
    if (status == EXIT_OK) machine->dirty = true;
    return status;
  }
  // Pausing needs a running guest and resuming a paused one. Any state other than running or
  // paused is reported as "Stuck".
  if (sub == "pause" && state != "running") {
    print_api_error(
        std::string("Invalid machine state: ") + (state == "paused" ? "Paused" : "Stuck"),
        VBOX_E_INVALID_VM_STATE, console_origin("Pause()"));
    return EXIT_API_FAILURE;
  }
  if (sub == "resume" && state != "paused") {
    print_api_error("Cannot resume the machine as it is not paused (machine state: " +
                        std::string(state == "running" ? "Running" : "Stuck") + ")",
                    VBOX_E_INVALID_VM_STATE, console_origin("Resume()"));
    return EXIT_API_FAILURE;
  }
  std::string reply;
  if (!request_vm(ctx, machine, request, reply)) {
    if (!machine) {
      print_not_running(ctx, name);
      return EXIT_API_FAILURE;
    }
    print_api_error(reply.empty() ? "The VM process did not answer" : reply,
                    VBOX_E_INVALID_VM_STATE,
                    console_origin(sub == "savestate" ? "SaveState(progress.asOutParam())"
                                                      : "PowerDown(progress.asOutParam())"));
    return EXIT_API_FAILURE;
  }
  // The answer "saving" means that the process has accepted the save but is still writing. Any
  // other successful answer falls through, and a savestate then prints its finished progress at
  // the end.
  if (sub == "savestate" && reply == "saving") return wait_for_save(ctx, machine);
  // The new value is stored after the VM process has accepted it, so a refused request leaves the
  // settings alone. machine is the pointer that request_vm found anew.
  if (base == "setlinkstate") {
    machine->config.settings["cableconnected" + std::to_string(index)] = on ? "on" : "off";
    machine->dirty = true;
  } else if (sub == "cpuexecutioncap") {
    machine->config.settings["cpuexecutioncap"] = std::to_string(number);
    machine->dirty = true;
  }
  if (sub == "poweroff" || sub == "savestate") print_progress();
  return EXIT_OK;
}

int cmd_snapshot(CONTEXT& ctx) {
  if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
  const std::string& name = ctx.args[0];
  const std::string sub = ctx.args[1];
  std::string snapshot_name, description;
  bool details = false, machine_readable = false, live = false;
  // The cursor starts behind the machine name and the sub-command. It serves take and list; the
  // other forms have a fixed number of arguments and check it directly.
  OPTION_CURSOR cursor(ctx.args, 2);
  if (sub == "take") {
    while (cursor.next()) {
      const std::string option = cursor.name();
      std::string value;
      if (option == "--description" || option == "-description" || option == "--uniquename") {
        if (!cursor.value(value)) return missing_argument(ctx, option);
        // --uniquename must have a value, but the value is dropped; the snapshot keeps the name
        // given.
        if (option != "--uniquename") description = value;
      } else if (option == "--live" || option == "--pause") {
        // The last of --live and --pause wins. The choice affects just the state name shown while
        // a timed snapshot of a running machine is in progress.
        live = option == "--live";
      } else if (snapshot_name.empty() && !option.empty() && option[0] != '-') {
        snapshot_name = option;
      } else {
        return unknown_option(ctx, option);
      }
    }
    if (snapshot_name.empty()) return syntax_error(ctx, "Missing snapshot name");
  } else if (sub == "delete" || sub == "restore") {
    if (ctx.args.size() != 3) return syntax_error(ctx, "Incorrect number of parameters");
    snapshot_name = ctx.args[2];
  } else if (sub == "restorecurrent") {
    if (ctx.args.size() != 2) return unknown_option(ctx, ctx.args[2]);
  } else if (sub == "list") {
    while (cursor.next()) {
      const std::string& option = cursor.name();
      if (option == "--details") {
        details = true;
      } else if (option == "--machinereadable") {
        machine_readable = true;
      } else {
        return unknown_option(ctx, option);
      }
    }
  } else {
    return unknown_option(ctx, sub);
  }
  MACHINE* machine = lock_and_find(ctx, name, "VBoxManageSnapshot.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::SHARED)) return EXIT_API_FAILURE;
  // Serves both a snapshot that cannot be found and the refusal to delete one with several
  // children.
  ERROR_ORIGIN snapshot_origin{"MachineWrap",
                               "IMachine",
                               "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())",
                               "VBoxManageSnapshot.cpp",
                               606,
                               true};

  if (sub == "list") {
    // A machine without snapshots is a failure for list, so scripts can tell it from the exit
    // status.
    if (machine->snapshots.empty()) {
      print_no_snapshots();
      return EXIT_API_FAILURE;
    }
    std::string text = machine_readable ? machine_readable_snapshots(*machine)
                                        : snapshot_list(*machine, "", 0, details);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return EXIT_OK;
  }

  if (sub == "take") {
    SNAPSHOT snapshot;
    snapshot.uuid = new_uuid();
    snapshot.name = snapshot_name;
    snapshot.description = description;
    snapshot.time = wall_now();
    if (qemu_engine_selected()) {
      // Worked out before the disk snapshot, because that step may unlock the store and find the
      // machine anew, by which time its state may have changed.
      bool had_state =
          vm_holds(*machine) || machine->state == "saved" || machine->state == "aborted-saved";
      if (!qemu_disk_snapshot(ctx, machine, "-c", snapshot.uuid)) return EXIT_API_FAILURE;
      snapshot.has_state = had_state;
    } else if (vm_holds(*machine)) {
      std::string reply;
      // The VM process knows the guest's clock while it runs. Its answer is a plain number, kept
      // with the snapshot so that a restore can set the clock back.
      if (!request_vm(ctx, machine, "clock", reply)) {
        if (!machine) return EXIT_API_FAILURE;
        print_api_error("Could not take the snapshot: " + reply, VBOX_E_INVALID_VM_STATE,
                        take_snapshot_origin);
        return EXIT_API_FAILURE;
      }
      snapshot.has_state = true;
      snapshot.guest_clock = std::strtod(reply.c_str(), nullptr);
    } else if (machine->state == "saved" || machine->state == "aborted-saved") {
      // No process to ask here, so the clock stored with the saved state is used. A machine that
      // is simply powered off gets a snapshot without state.
      snapshot.has_state = true;
      snapshot.guest_clock = machine->guest_clock;
    }
    double seconds = ctx.faults.settings().snapshot_seconds;
    if (seconds > 0 &&
        !take_time(ctx, machine, seconds,
                   vm_holds(*machine) ? (live ? "livesnapshotting" : "onlinesnapshotting")
                                      : "snapshotting")) {
      return EXIT_API_FAILURE;
    }
    // Parent and settings are read after the waits above, from the machine as it is now. The
    // parent must be read before current_snapshot changes: with A current, taking B gives B the
    // parent A and makes B current. The first snapshot gets an empty parent and is a root.
    snapshot.parent = machine->current_snapshot;
    snapshot.config = machine->config;
    make_directories(machine->folder() + "/Snapshots");
    machine->current_snapshot = snapshot.uuid;
    machine->snapshots.push_back(snapshot);
    machine->dirty = true;
    print_progress();
    std::printf("Snapshot taken. UUID: %s\n", snapshot.uuid.c_str());
    return EXIT_OK;
  }

  if (sub == "restorecurrent" && machine->current_snapshot.empty()) {
    print_no_snapshots();
    return EXIT_API_FAILURE;
  }
  // The current snapshot is looked up by its uuid, a named one by what the user typed; the same
  // search serves both.
  SNAPSHOT* snapshot = sub == "restorecurrent" ? machine->find_snapshot(machine->current_snapshot)
                                               : machine->find_snapshot(snapshot_name);
  if (!snapshot) {
    print_api_error("Could not find a snapshot named '" + snapshot_name + "'",
                    VBOX_E_OBJECT_NOT_FOUND, snapshot_origin);
    return EXIT_API_FAILURE;
  }

  if (sub == "delete") {
    // With one child or none the tree can be closed up after the removal. Two or more children are
    // refused.
    int children = 0;
    for (const SNAPSHOT& s : machine->snapshots) children += s.parent == snapshot->uuid;
    if (children > 1) {
      print_api_error("Snapshot '" + snapshot->name + "' of the machine '" + machine->config.name +
                          "' has more than one child snapshot (" + std::to_string(children) + ")",
                      VBOX_E_INVALID_OBJECT_STATE, snapshot_origin);
      return EXIT_API_FAILURE;
    }
    std::printf("Deleting snapshot '%s' (%s)\n", snapshot->name.c_str(), snapshot->uuid.c_str());
    // Copied because the disk step may find the machine anew, after which the snapshot pointer
    // must not be used. The code below works with these two strings.
    std::string uuid = snapshot->uuid, parent = snapshot->parent;
    if (qemu_engine_selected()) {
      if (!qemu_disk_snapshot(ctx, machine, "-d", uuid)) return EXIT_API_FAILURE;
    }
    // Children move up to the removed snapshot's parent, and so does the current mark. With A, B,
    // C in a chain and B current, deleting B leaves C under A and makes A current. Deleting a root
    // leaves its child with an empty parent, a root itself.
    for (SNAPSHOT& s : machine->snapshots) {
      if (s.parent == uuid) s.parent = parent;
    }
    if (machine->current_snapshot == uuid) machine->current_snapshot = parent;
    for (size_t i = 0; i < machine->snapshots.size(); ++i) {
      if (machine->snapshots[i].uuid == uuid)
        machine->snapshots.erase(machine->snapshots.begin() + static_cast<long>(i));
    }
    machine->dirty = true;
    print_progress();
    return EXIT_OK;
  }

  // restore, restorecurrent
  if (vm_holds(*machine)) {
    std::string state = machine->state == "paused"           ? "Paused"
                        : machine->state == "gurumeditation" ? "Stuck"
                                                             : "Running";
    print_api_error(
        "Cannot delete the current state of the running machine (machine state: " + state + ")",
        VBOX_E_INVALID_VM_STATE,
        {"MachineWrap", "IMachine", "RestoreSnapshot(pSnapshot, pProgress.asOutParam())",
         "VBoxManageSnapshot.cpp", 702, true});
    return EXIT_API_FAILURE;
  }
  std::printf("Restoring snapshot '%s' (%s)\n", snapshot->name.c_str(), snapshot->uuid.c_str());
  // The disks go back first; if that fails, the stored settings and state are still untouched.
  if (qemu_engine_selected() && !qemu_disk_snapshot(ctx, machine, "-a", snapshot->uuid))
    return EXIT_API_FAILURE;
  machine->config = snapshot->config;
  // A snapshot taken with guest state leaves the machine "saved", with the clock of that moment.
  // One without state leaves it powered off with the clock at 0.
  machine->set_state(snapshot->has_state ? "saved" : "poweroff");
  machine->guest_clock = snapshot->has_state ? snapshot->guest_clock : 0;
  // The next take becomes a child of the restored snapshot. This is how one snapshot gets several
  // children.
  machine->current_snapshot = snapshot->uuid;
  print_progress();
  return EXIT_OK;
}

int cmd_debugvm(CONTEXT& ctx) {
  if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
  const std::string& name = ctx.args[0];
  if (ctx.args[1] != "statistics") return unknown_option(ctx, ctx.args[1]);
  std::string pattern;
  bool reset = false, descriptions = false;
  OPTION_CURSOR cursor(ctx.args, 2);
  while (cursor.next()) {
    const std::string option = cursor.name();
    if (option == "--pattern" || option == "-p") {
      if (!cursor.value(pattern)) return missing_argument(ctx, option);
    } else if (option == "--reset" || option == "-r") {
      reset = true;
    } else if (option == "--descriptions" || option == "-d") {
      descriptions = true;
    } else {
      return unknown_option(ctx, option);
    }
  }
  if (reset && descriptions)
    return syntax_error(ctx, "The --reset and --descriptions options does not mix");
  MACHINE* machine = lock_and_find(ctx, name, "VBoxManageDebugVM.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::SHARED)) return EXIT_API_FAILURE;
  if (!vm_holds(*machine)) {
    print_not_running(ctx, name);
    return EXIT_API_FAILURE;
  }
  // Totals kept in the store, used when the QEMU engine is not selected. The branch below replaces
  // them with live numbers.
  double guest_sent = machine->bytes_sent, guest_received = machine->bytes_received;
  if (qemu_engine_selected()) {
    // Counted by the VM process from the packets QEMU passes.
    std::string reply;
    // With QEMU the counters belong to the VM process, so it does the reset and the stored totals
    // are not touched.
    if (!request_vm(ctx, machine, reset ? "netstat reset" : "netstat", reply)) {
      if (machine) print_api_error(reply, VBOX_E_INVALID_VM_STATE, console_origin("GetStats()"));
      if (!machine) print_not_running(ctx, name);
      return EXIT_API_FAILURE;
    }
    // The reply holds two numbers, sent first and received second. The first strtod leaves end
    // behind its number, and the second goes on there: "1200 3400" gives 1200 sent and 3400
    // received.
    char* end = nullptr;
    guest_sent = std::strtod(reply.c_str(), &end);
    guest_received = std::strtod(end, nullptr);
    if (reset) return EXIT_OK;
  }
  if (reset) {
    machine->bytes_sent = machine->bytes_received = 0;
    machine->dirty = true;
    return EXIT_OK;
  }
  // One set of counters per enabled network adapter; the guest's traffic is
  // counted on the first one.
  bool new_names = host_personality(ctx).device_statistics;
  struct COUNTER {
    std::string name;
    double value;
    const char* description;
  };
  std::vector<COUNTER> counters;
  std::map<std::string, int> instances;
  int adapter = 0;
  for (int nic = 1; nic <= 8; ++nic) {
    // Adapters that are off are skipped and not counted. If nic1 is "none" and nic2 is in use,
    // nic2 becomes adapter 0 and carries the traffic.
    if (machine_setting(machine->config, "nic" + std::to_string(nic)) == "none") continue;
    std::string type = machine->config.setting("nictype" + std::to_string(nic), "82540EM");
    // Types that begin with "Am" belong to the pcnet device. Whatever is neither that nor "virtio"
    // is shown as e1000.
    std::string device = type == "virtio"                ? "virtio-net"
                         : type.compare(0, 2, "Am") == 0 ? "pcnet"
                                                         : "e1000";
    // Instances are numbered per device kind, unlike adapter, which runs over all of them.
    // Adapters of type e1000, virtio, e1000 get the instances 0, 0 and 1 but the adapter numbers
    // 0, 1 and 2.
    int instance = instances[device]++;
    // The first e1000 is "/Devices/e1000#0/" in the new form and "/Devices/E1k0/" in the old one.
    // Patterns are matched against the full name, so the form decides what a pattern finds.
    std::string prefix = new_names ? "/Devices/" + device + "#" + std::to_string(instance) + "/"
                                   : "/Devices/" +
                                         std::string(device == "e1000"   ? "E1k"
                                                     : device == "pcnet" ? "PCNet"
                                                                         : "VNet") +
                                         std::to_string(instance) + "/";
    double received = adapter == 0 ? guest_received : 0;
    double sent = adapter == 0 ? guest_sent : 0;
    counters.push_back({prefix + "ReceiveBytes", received, "Amount of data received."});
    counters.push_back({prefix + "TransmitBytes", sent, "Amount of data transmitted."});
    counters.push_back({"/Public/NetAdapter/" + std::to_string(adapter) + "/BytesReceived",
                        received, "How many bytes received."});
    counters.push_back({"/Public/NetAdapter/" + std::to_string(adapter) + "/BytesTransmitted", sent,
                        "How many bytes transmitted."});
    ++adapter;
  }
  counters.push_back({"/TM/CPU/00/cNsExecuting", 0, "Time executing guest code."});
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  for (const COUNTER& c : counters) {
    // Filtering may leave no counter at all. The empty Statistics element is still printed and the
    // command succeeds.
    if (!pattern_matches(pattern, c.name)) continue;
    char value[64];
    // Counters are doubles but are shown as whole numbers without an exponent, even when large.
    std::snprintf(value, sizeof value, "%.0f", c.value);
    out += std::string("<Counter c=\"") + value + "\" unit=\"" +
           (c.name.find("/TM/") == 0 ? "ns" : "bytes") + "\" name=\"" + c.name + "\"" +
           (descriptions ? std::string(" desc=\"") + c.description + "\"" : "") + "/>\n";
  }
  out += "</Statistics>\n\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return EXIT_OK;
}
