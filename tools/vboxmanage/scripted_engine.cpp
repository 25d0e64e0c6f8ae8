// The scripted engine of the substitute's VM process (see scripted_engine.h).
#include "tools/vboxmanage/scripted_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/host_personality.h"
#include "tools/vboxmanage/output.h"

namespace {

// Floppy image layout, guest side.
constexpr long floppy_region_size = 14335;
// The host's text takes bytes 0 to 14334 and the guest's bytes 14335 to 28669, so the two control
// bytes follow directly at 28670 and 28671. Change one constant and the others must move with it.
constexpr long floppy_guest_output = 14335;
constexpr long floppy_host_control = 28670;   // set by the host when it sent a message
constexpr long floppy_guest_control = 28671;  // set by the guest when it sent one

}  // namespace

// Returns -1 once the guest runs. Any other value means the start failed: 1 when the host does not
// accept the new state, or what fail_power_up() gives for a script that begins with
// startup_failure.
int SCRIPTED_ENGINE::power_up() {
  if (!script_.steps.empty() && script_.steps[0].action == "startup_failure") {
    const GUEST_STEP& step = script_.steps[0];
    std::string vrc = step.words[0];
    // A second word in the script sets rc outright. Without one it follows from vrc:
    // "VINF_SUCCESS" gives "E_FAIL", any other vrc gives "NS_ERROR_FAILURE".
    std::string rc = step.words.size() > 1   ? step.words[1]
                     : vrc == "VINF_SUCCESS" ? "E_FAIL"
                                             : "NS_ERROR_FAILURE";
    return host_.fail_power_up(vrc, rc);
  }
  // A restored guest goes on where it stopped: the steps it already made are
  // skipped, the lasting ones (heartbeat, CPU use) are taken up again.
  base_clock_ = setup_.resuming ? setup_.saved_clock : 0;
  if (setup_.resuming) {
    // Stops at the first step later than the saved clock, so the steps must be in time order. With
    // a saved clock of 12.5, steps at 5 and 12.5 are skipped and one at 13 is the next to run.
    while (next_step_ < script_.steps.size() && script_.steps[next_step_].time <= base_clock_) {
      const GUEST_STEP& step = script_.steps[next_step_++];
      if (step.action == "heartbeat") {
        heartbeat_file_ = step.words[0];
        heartbeat_period_ = std::strtod(step.words[1].c_str(), nullptr);
        // Due at once, so the restored guest beats on the first run_due_steps() instead of a full
        // period later.
        next_heartbeat_ = base_clock_;
      } else if (step.action == "burn") {
        // The end is counted from the step's own time: a burn of 30 s at time 10 ends at 40, so a
        // guest restored at 25 has 15 s of it left. With max, overlapping burns can lengthen the
        // time but not shorten it.
        burn_until_ =
            std::max(burn_until_, step.time + std::strtod(step.words[0].c_str(), nullptr));
      }
    }
    host_.log("SSM: Restored the VM state; guest time " + std::to_string(base_clock_));
  }
  // Needs both a start from a saved state and a release whose personality knows the aborted-saved
  // state.
  state_kept_ = setup_.resuming && personality_of(faults_.settings().version).aborted_saved;
  STATE_CHANGE up;
  up.kind = STATE_CHANGE::POWERED_UP;
  up.state = "running";
  up.console_state = "Running";
  up.restored = setup_.resuming;
  up.pid = static_cast<int>(::getpid());
  up.pid_note = "VM process " + std::to_string(up.pid);
  // The clock put on record belongs to the kept state. It is what remains if the VM process dies,
  // so it is 0 when there is no such state.
  up.guest_clock = state_kept_ ? base_clock_ : 0;
  up.state_kept = state_kept_;
  // The guest clock starts after the host has accepted the state; on failure running_ stays false
  // and no step runs.
  if (!host_.set_state(up)) return 1;
  running_ = true;
  run_start_ = mono_now();
  return -1;
}

// A finished slow save comes first and ends the machine. While it is still being written running_
// is false, so run_due_steps() falls straight through.
void SCRIPTED_ENGINE::run_due() {
  if (save_.due()) {
    save_.end();
    host_.log("SSM: Successfully saved the VM state at guest time " +
              std::to_string(guest_clock()));
    end("saved", "Saved", 0, true);
    return;
  }
  run_due_steps();
}

// Gives the seconds the caller may sleep before something is due, and burns CPU itself while a
// burn lasts. At clock 10 with the next step at 10.4 and a heartbeat at 11, it returns 0.4.
double SCRIPTED_ENGINE::idle() {
  double wait = 2.0;  // the VM process's housekeeping interval
  // Looks every 50 ms while a state is being written, so that run_due() notices its end soon.
  if (save_.active()) wait = std::min(wait, 0.05);
  bool burning = false;
  if (running_) {
    double clock = guest_clock();
    if (next_step_ < script_.steps.size())
      wait = std::min(wait, script_.steps[next_step_].time - clock);
    if (heartbeat_period_ > 0) wait = std::min(wait, next_heartbeat_ - clock);
    if (floppy_waiting_) wait = std::min(wait, floppy_next_check_ - clock);
    burning = clock < burn_until_;
  }
  // Something already overdue gives a negative distance, which means no sleep at all.
  if (wait < 0) wait = 0;
  if (burning) {
    // Uses the CPU for the cap's percent of each 10 ms slice, and sleeps the rest.
    double slice_end = mono_now() + std::min(wait, 0.01 * setup_.cpu_cap / 100.0);
    while (mono_now() < slice_end) {
      // clock_gettime through the vDSO: cheap, and the loop is not optimised away.
    }
    // With a cap of 25 the loop spins for up to 2.5 ms and the sleep is at most 7.5 ms. With a cap
    // of 100 the sleep is 0.
    wait = std::min(wait, 0.01 * (100 - setup_.cpu_cap) / 100.0);
  }
  return wait;
}

// Counts as an abnormal end like the script's "abort" step: exit code 1, and lock_after false
// where poweroff and saved pass true.
void SCRIPTED_ENGINE::abort_machine(const std::string&) { end("aborted", "Aborted", 1, false); }

void SCRIPTED_ENGINE::end(const std::string& state, const char* console_state, int exit_code,
                          bool lock_after, bool by_guest) {
  // The host is told first, while running_ may still be set, so a guest_clock() call made from
  // stop() still gives the moving clock. Once running_ is false, guest_clock() falls back to
  // base_clock_.
  host_.stop(state, console_state, exit_code, lock_after, by_guest);
  running_ = false;
  // From here on handle_request() refuses every request and run_due_steps() leaves its loop.
  ended_ = true;
}

// Callers must test ok before they use the path: without a shared folder the result is just "/"
// and the name. The guest log entry is made here, so callers need not report it again.
std::string SCRIPTED_ENGINE::shared_path(const std::string& name, bool& ok) {
  ok = !setup_.shared_dir.empty();
  if (!ok) host_.guest_log("cannot reach '" + name + "': the machine has no shared folder");
  return setup_.shared_dir + "/" + name;
}

void SCRIPTED_ENGINE::touch(const std::string& name) {
  bool ok = false;
  std::string path = shared_path(name, ok);
  if (!ok) return;
  // There is no O_TRUNC, so an existing file keeps its content. futimens() with a null pointer
  // then sets both of its times to now, which a plain open would not do.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    host_.guest_log("cannot touch '" + name + "': " + std::strerror(errno));
    return;
  }
  ::futimens(fd, nullptr);
  ::close(fd);
}

// True means the step is finished, whether a message was taken or an error makes waiting
// pointless. False is returned just when the image is readable, holds no message and last_try is
// not set; the caller then tries again later.
bool SCRIPTED_ENGINE::floppy_read(const GUEST_STEP& step, bool last_try) {
  if (setup_.floppy_path.empty()) {
    host_.guest_log("floppy: no floppy drive");
    return true;
  }
  // "r+b" neither creates nor truncates the image, and it allows the write that clears the control
  // byte below.
  FILE* image = std::fopen(setup_.floppy_path.c_str(), "r+b");
  if (!image) {
    host_.guest_log("floppy: cannot open the floppy image (" + std::string(std::strerror(errno)) +
                    ")");
    return true;
  }
  std::string region(static_cast<size_t>(floppy_region_size), '\0');
  size_t got = std::fread(&region[0], 1, region.size(), image);
  unsigned char control = 0;
  bool have_control = std::fseek(image, floppy_host_control, SEEK_SET) == 0 &&
                      std::fread(&control, 1, 1, image) == 1;
  if (got < region.size() || !have_control) {
    host_.guest_log("floppy: the image is too short (" + std::to_string(got) + " bytes)");
    std::fclose(image);
    return true;
  }
  // A control byte other than 1 means the host has not finished sending, whatever the text region
  // holds.
  if (control != 1) {
    std::fclose(image);
    if (!last_try) return false;
    host_.guest_log("floppy: no message waiting");
    return true;
  }
  // The message ends at the first NUL. If there is none, find() gives npos and the whole region of
  // 14335 bytes is the message.
  std::string message = region.substr(0, region.find('\0'));
  unsigned char cleared = 0;
  // Clearing the byte marks the message as taken, so a later read does not deliver it twice. The
  // seek is also needed because C demands a repositioning between reading and writing the same
  // stream.
  std::fseek(image, floppy_host_control, SEEK_SET);
  std::fwrite(&cleared, 1, 1, image);
  std::fclose(image);
  // The shortened first line is for the log alone; the file below gets the whole message.
  std::string first_line = message.substr(0, message.find('\n'));
  if (first_line.size() > 100) first_line = first_line.substr(0, 100) + "...";
  host_.guest_log("floppy: received " + std::to_string(message.size()) +
                  " bytes, first line: " + first_line);
  // The step's first word, if given, names the file in the shared folder that receives the
  // message.
  if (!step.words.empty()) {
    bool ok = false;
    std::string path = shared_path(step.words[0], ok);
    if (ok && !write_file_atomic(path, message))
      host_.guest_log("floppy: cannot write '" + step.words[0] + "'");
  }
  return true;
}

void SCRIPTED_ENGINE::floppy_write(const std::string& text) {
  FILE* image =
      setup_.floppy_path.empty() ? nullptr : std::fopen(setup_.floppy_path.c_str(), "r+b");
  if (!image) {
    host_.guest_log("floppy: cannot open the floppy image for writing");
    return;
  }
  // Longer text is cut to 14335 bytes and shorter text is filled up with NULs, so nothing of an
  // earlier, longer message is left behind.
  std::string region = text.substr(0, static_cast<size_t>(floppy_region_size));
  region.resize(static_cast<size_t>(floppy_region_size), '\0');
  unsigned char raised = 1;
  std::fseek(image, floppy_guest_output, SEEK_SET);
  std::fwrite(region.data(), 1, region.size(), image);
  // The control byte is raised after the text has been written, so that a host which waits for the
  // flag finds the new message and not the old one.
  std::fseek(image, floppy_guest_control, SEEK_SET);
  std::fwrite(&raised, 1, 1, image);
  std::fclose(image);
  // Reports what fitted: a text of 20000 bytes is logged as 14335.
  host_.guest_log("floppy: sent " + std::to_string(std::min(text.size(), region.size())) +
                  " bytes");
}

// Carries out one step. The exit, abort and gurumeditation actions clear running_, which also ends
// the loop in run_due_steps().
void SCRIPTED_ENGINE::run_step(const GUEST_STEP& step) {
  const std::string& a = step.action;
  // A missing word reads as "", which strtod() and atoi() turn into 0.
  auto word = [&](size_t i) { return i < step.words.size() ? step.words[i] : std::string(); };
  bool ok = false;
  if (a == "guestlog") {
    host_.guest_log(step.text);
  } else if (a == "vmlog") {
    host_.log(step.text);
  } else if (a == "write" || a == "append") {
    std::string path = shared_path(word(0), ok);
    if (ok && !(a == "write" ? write_file_atomic(path, step.text) : append_file(path, step.text))) {
      host_.guest_log("cannot write '" + word(0) + "': " + std::strerror(errno));
    }
  } else if (a == "touch") {
    touch(word(0));
  } else if (a == "remove") {
    std::string path = shared_path(word(0), ok);
    // The result is not looked at, so removing a file that is not there passes silently.
    if (ok) ::unlink(path.c_str());
  } else if (a == "heartbeat") {
    heartbeat_file_ = word(0);
    heartbeat_period_ = std::strtod(word(1).c_str(), nullptr);
    // A period of 0 switches the heartbeat off. Otherwise the first beat is made now and the next
    // is counted from the step's scheduled time: a step at 5 with period 2 beats next at 7, even
    // if the step ran a little late.
    if (heartbeat_period_ > 0) {
      touch(heartbeat_file_);
      next_heartbeat_ = step.time + heartbeat_period_;
    }
  } else if (a == "floppy_read") {
    // The guest looks again every quarter second for up to 20 s when the
    // host has not sent its message yet.
    if (!floppy_read(step, false)) {
      floppy_waiting_ = true;
      // The step is kept because the later tries in run_due_steps() need its words. Both times are
      // guest time, so a pause does not use up the 20 s.
      floppy_step_ = step;
      floppy_give_up_ = guest_clock() + 20;
      floppy_next_check_ = guest_clock() + 0.25;
    }
  } else if (a == "floppy_write") {
    floppy_write(step.text);
  } else if (a == "burn") {
    burn_until_ = std::max(burn_until_, step.time + std::strtod(word(0).c_str(), nullptr));
  } else if (a == "net") {
    // Both numbers are running totals since the start of the count, not amounts for this step; the
    // cap below therefore limits their growth since the last net step.
    double sent = std::strtod(word(0).c_str(), nullptr),
           received = std::strtod(word(1).c_str(), nullptr);
    double elapsed = step.time - net_time_;
    host_.update_machine([&](MACHINE& m) {
      // Adapter 1 (the one the guest's traffic goes through) is capped by
      // its bandwidth group, if it is attached to one; a group it is not
      // attached to caps nothing.
      std::string group = m.config.setting("nicbandwidthgroup1", "none");
      for (const BANDWIDTH_GROUP& g : m.config.bandwidth_groups) {
        if (g.name != group || g.type != "Network" || g.limit <= 0) continue;
        // With a limit of 1000, last total 5000 at time 10 and a step at 12 asking for 9000, the
        // growth allowed is 2000 and the total becomes 7000. A negative elapsed counts as 0, so
        // the allowance does not fall below the last total.
        double most = static_cast<double>(g.limit) * std::max(elapsed, 0.0);
        double capped_sent = std::min(sent, net_sent_ + most),
               capped_received = std::min(received, net_received_ + most);
        if (capped_sent < sent || capped_received < received) {
          host_.log("NAT#0: bandwidth group '" + g.name + "' holds adapter 1 to " +
                    std::to_string(g.limit) + " bytes/s");
        }
        // The variables are captured by reference, so the lowered totals also reach net_sent_ and
        // net_received_ below and are the base for the next step's allowance.
        sent = capped_sent;
        received = capped_received;
      }
      m.bytes_sent = sent;
      m.bytes_received = received;
    });
    net_time_ = step.time;
    net_sent_ = sent;
    net_received_ = received;
  } else if (a == "exit") {
    host_.guest_log("the guest powers the machine off");
    // The script's word becomes the exit code, 0 when it is missing. by_guest tells the host that
    // the guest itself asked for the end.
    end("poweroff", "PoweredOff", std::atoi(word(0).c_str()), true, true);
  } else if (a == "abort") {
    host_.log("ERROR: the VM process ends abnormally");
    end("aborted", "Aborted", 1, false);
  } else if (a == "gurumeditation") {
    std::string vrc = word(0).empty() ? "VERR_TRPM_DONT_PANIC" : word(0);
    std::string bar(58, '!');
    host_.log(bar + "\n!!\n!!         VCPU0: Guru Meditation -2701 (" + vrc + ")\n!!\n" + bar);
    // The clock must be read before running_ is cleared; afterwards guest_clock() would give the
    // old base_clock_ and lose the time run since. stuck_ sets this state apart from a pause:
    // resume and savestate are refused, poweroff still works.
    base_clock_ = guest_clock();
    running_ = false;
    stuck_ = true;
    host_.change_state("gurumeditation", personality_of(faults_.settings().version).console_stuck);
  } else if (std::string error; run_entry_step(step, setup_.shared_dir, error)) {
    // A true from run_entry_step() settles the step even when it reports an error; a false passes
    // on to the check below.
    if (!error.empty()) host_.guest_log(error);
  } else if (a == "startup_failure") {
    host_.log("startup_failure at guest time " + std::to_string(step.time) +
              " ignored: it only acts as the first step");
  }
}

// Does one due thing per round and reads the clock anew each time. Script steps go before a
// waiting floppy read, and that before the heartbeat, so overdue steps run in script order first.
void SCRIPTED_ENGINE::run_due_steps() {
  while (running_ && !ended_) {
    double clock = guest_clock();
    bool did = false;
    if (next_step_ < script_.steps.size() && script_.steps[next_step_].time <= clock) {
      // next_step_ moves on before the step runs, so a step is not repeated whatever it does to
      // the machine.
      run_step(script_.steps[next_step_++]);
      did = true;
    } else if (floppy_waiting_ && floppy_next_check_ <= clock) {
      // Past the give-up time last_try is set, and floppy_read() then returns true in every case,
      // which ends the waiting.
      floppy_waiting_ = !floppy_read(floppy_step_, clock >= floppy_give_up_);
      floppy_next_check_ = clock + 0.25;
      did = true;
    } else if (heartbeat_period_ > 0 && next_heartbeat_ <= clock) {
      touch(heartbeat_file_);
      next_heartbeat_ += heartbeat_period_;
      // Beats missed by more than a period are dropped, not made up. With period 1 and a beat due
      // at 10, a clock of 10.3 gives 11 next, but a clock of 13.5 gives 14.5.
      if (next_heartbeat_ <= clock) next_heartbeat_ = clock + heartbeat_period_;
      did = true;
    }
    if (!did) break;
  }
}

std::string SCRIPTED_ENGINE::handle_request(const std::string& request) {
  // Brings the guest up to now first, so that the request meets the state the script has reached.
  // One of these steps may end the machine, which is why ended_ is tested afterwards.
  if (running_) run_due_steps();
  if (ended_) return "error the machine is no longer running";
  // stuck_ is asked first because running_ is false in that state too.
  const char* state = stuck_ ? "Stuck" : running_ ? "Running" : "Paused";
  if (request == "pause") {
    if (!running_) return std::string("error Invalid machine state: ") + state;
    base_clock_ = guest_clock();
    running_ = false;
    host_.change_state("paused", "Paused");
    return "ok";
  }
  if (request == "resume") {
    if (running_ || stuck_) {
      return std::string("error Cannot resume the machine as it is not paused (machine state: ") +
             state + ")";
    }
    // base_clock_ is left as pause set it, so the pause is not counted: a guest paused at 30 goes
    // on at 30 however long it stood still.
    run_start_ = mono_now();
    running_ = true;
    host_.change_state("running", "Running");
    return "ok";
  }
  if (request == "poweroff") {
    end("poweroff", "PoweredOff", 0, true);
    return "ok";
  }
  if (std::string answer; save_.answers(request, answer)) return answer;
  if (request.compare(0, 9, "savestate") == 0) {
    if (stuck_) {
      return "error Cannot save the execution state as the machine is not running or paused "
             "(machine state: Stuck)";
    }
    // The number begins at index 10, after "savestate" and a blank: "savestate 3" takes 3 s.
    // Without a number the value is 0 and the state is saved at once.
    double seconds = request.size() > 10 ? std::strtod(request.c_str() + 10, nullptr) : 0;
    if (seconds > 0) {
      // The guest stops; the state is written for as long as the test asked.
      base_clock_ = guest_clock();
      running_ = false;
      // The answer goes out now, and run_due() ends the machine when save_ is due.
      save_.begin(seconds);
      // The state being written replaces the one the machine started from.
      state_kept_ = false;
      host_.update_machine([](MACHINE& m) { m.state_kept = false; });
      host_.change_state("saving", "Saving");
      return "ok saving";
    }
    host_.log("SSM: Successfully saved the VM state at guest time " +
              std::to_string(guest_clock()));
    end("saved", "Saved", 0, true);
    return "ok";
  }
  if (request == "clock") {
    char text[64];
    std::snprintf(text, sizeof text, "ok %.6f", guest_clock());
    return text;
  }
  if (request == "reset" || request == "acpipowerbutton") {
    if (!running_) return std::string("error Invalid machine state: ") + state;
    if (request == "acpipowerbutton") {
      host_.guest_log("power button pressed: the guest shuts down");
      end("poweroff", "PoweredOff", 0, true, true);
      return "ok";
    }
    host_.log("Console: VM reset");
    // The script starts over at guest time 0 from its first step. Heartbeat, burn and floppy wait
    // are dropped because their times belong to the old clock; the steps set them up again.
    base_clock_ = 0;
    run_start_ = mono_now();
    next_step_ = 0;
    heartbeat_period_ = 0;
    burn_until_ = 0;
    floppy_waiting_ = false;
    return "ok";
  }
  if (request.compare(0, 5, "link ") == 0) {
    // In "link 1 on" the blank after the number is at index 6, so one character is taken.
    std::string nic = request.substr(5, request.find(' ', 5) - 5);
    bool up = request.size() >= 3 && request.compare(request.size() - 3, 3, " on") == 0;
    // Adapters count from 1 and the log's instances from 0, so adapter 1 is e1000#0. Text that is
    // no number gives -1, shown as 0.
    int instance = std::atoi(nic.c_str()) - 1;
    host_.log("e1000#" + std::to_string(instance < 0 ? 0 : instance) + ": Link is " +
              (up ? "up" : "down"));
    return "ok";
  }
  if (request.compare(0, 4, "cap ") == 0) {
    setup_.cpu_cap = std::atoi(request.c_str() + 4);
    // Keeps the cap within 1 to 100, the range idle() needs for its shares of a slice. Text that
    // is no number reads as 0 and becomes 1.
    if (setup_.cpu_cap < 1) setup_.cpu_cap = 1;
    if (setup_.cpu_cap > 100) setup_.cpu_cap = 100;
    return "ok";
  }
  return "error unknown request '" + request + "'";
}
