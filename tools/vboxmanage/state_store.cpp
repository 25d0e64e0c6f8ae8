// The substitute's persistent state (see state_store.h).
//
// Files: VBOX_USER_HOME/vboxmanage_state/registry (machines and media),
// VBOX_USER_HOME/vboxmanage_state/lock (the flock), and each machine's
// settings file. Both file kinds are lines of blank-separated tokens; a
// token has every blank, '%', control byte and DEL written as %XX, and the
// empty token is written as a lone "%".
#include "tools/vboxmanage/state_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/output.h"

namespace {

const char* const state_dir_name = "vboxmanage_state";

// "a b%" becomes "a%20b%25" and a line break "%0A", so no value can split a token or a line. A
// lone "%" can stand for the empty value because a real '%' is written as "%25". Bytes from 0x80
// up stay as they are, which keeps UTF-8 readable.
std::string encode(const std::string& value) {
  if (value.empty()) return "%";
  std::string out;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      // Room for '%', two hex digits and the NUL; c is unsigned, so there are never more than two
      // digits.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string decode(const std::string& token) {
  if (token == "%") return "";
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    // An escape needs two characters after the '%'. One cut short at the end of the token, such as
    // "%4", is kept as plain text.
    if (token[i] == '%' && i + 2 < token.size()) {
      out += static_cast<char>(std::strtol(token.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += token[i];
    }
  }
  return out;
}

// Several blanks in a row count as one separator, and a blank line gives an empty vector, so
// callers must check before they use the first token.
std::vector<std::string> split_tokens(const std::string& line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t end = line.find(' ', i);
    if (end == std::string::npos) end = line.size();
    // Decoding comes after the split; done before it, a "%20" inside a value would cut the value
    // in two.
    tokens.push_back(decode(line.substr(i, end - i)));
    i = end;
  }
  return tokens;
}

std::string join_tokens(std::initializer_list<std::string> tokens) {
  std::string line;
  for (const std::string& token : tokens) {
    // An empty line can serve as the test for the first token because encode() does not return an
    // empty string.
    if (!line.empty()) line += ' ';
    line += encode(token);
  }
  line += '\n';
  return line;
}

// Six decimals keep times to the microsecond; finer digits are lost when a value goes through the
// file.
std::string number_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

double to_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
// Like its neighbours, gives 0 for text without a number, so a token missing from a line reads as
// 0.
int to_int(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}
long long to_ll(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A last line without a line break still counts, and a final line break adds no empty line: "a\nb"
// and "a\nb\n" both give two lines. Empty lines in between are kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Writes one block that serves the machine and its snapshots alike. The order of the tokens on
// each line is the order in which read_config_line() takes them by index, so the two functions
// must change together.
void write_config(std::string& out, const MACHINE_CONFIG& config) {
  out += "config-begin\n";
  out += join_tokens({"name", config.name});
  out += join_tokens({"ostype", config.ostype});
  out += join_tokens({"description", config.description});
  for (const auto& [key, value] : config.settings) out += join_tokens({"set", key, value});
  for (const STORAGE_CONTROLLER& c : config.controllers) {
    out += join_tokens({"controller", c.name, c.bus, c.type, std::to_string(c.port_count),
                        c.host_io_cache ? "1" : "0", c.bootable ? "1" : "0"});
  }
  for (const ATTACHMENT& a : config.attachments) {
    out += join_tokens({"attach", a.controller, std::to_string(a.port), std::to_string(a.device),
                        a.type, a.medium});
  }
  for (const SHARED_FOLDER& f : config.folders) {
    out += join_tokens({"folder", f.name, f.host_path, f.readonly ? "1" : "0",
                        f.automount ? "1" : "0", f.mount_point});
  }
  for (const BANDWIDTH_GROUP& g : config.bandwidth_groups) {
    out += join_tokens({"bwgroup", g.name, g.type, std::to_string(g.limit)});
  }
  for (const PORT_FORWARD& p : config.port_forwards) {
    out += join_tokens({"natpf", std::to_string(p.nic), p.name, p.proto, p.host_ip, p.host_port,
                        p.guest_ip, p.guest_port});
  }
  out += "config-end\n";
}

// One line of a config block; false for an unknown line.
bool read_config_line(const std::vector<std::string>& t, MACHINE_CONFIG& config) {
  // Relies on t having at least one token; read_settings_file() skips the lines that give none.
  const std::string& key = t[0];
  // A token missing at the end of a line reads as "", which then means 0 or false, so short lines
  // are accepted.
  auto arg = [&](size_t i) { return i < t.size() ? t[i] : std::string(); };
  if (key == "name") {
    config.name = arg(1);
  } else if (key == "ostype") {
    config.ostype = arg(1);
  } else if (key == "description") {
    config.description = arg(1);
  } else if (key == "set") {
    // A key given twice keeps its last value.
    config.settings[arg(1)] = arg(2);
  } else if (key == "controller") {
    config.controllers.push_back(
        {arg(1), arg(2), arg(3), to_int(arg(4)), arg(5) == "1", arg(6) == "1"});
  } else if (key == "attach") {
    config.attachments.push_back({arg(1), to_int(arg(2)), to_int(arg(3)), arg(4), arg(5)});
  } else if (key == "folder") {
    config.folders.push_back({arg(1), arg(2), arg(3) == "1", arg(4) == "1", arg(5)});
  } else if (key == "bwgroup") {
    config.bandwidth_groups.push_back({arg(1), arg(2), to_ll(arg(3))});
  } else if (key == "natpf") {
    config.port_forwards.push_back(
        {to_int(arg(1)), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7)});
  } else {
    return false;
  }
  return true;
}

// Returns the stat line from the state letter on, or "" when the process cannot be read; state is
// then left unchanged.
std::string proc_stat_fields(int pid, char& state) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return "";
  // The command name stands in parentheses and may itself hold blanks and ')', so the search runs
  // from the end: "812 (a) b) S 1" gives "S 1".
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  state = stat[close + 2];
  return stat.substr(close + 2);
}

}  // namespace

// The pid alone is not enough, since the system gives out old pids again. Only a process with the
// same start time is the one that was recorded.
bool PROCESS_REF::alive() const {
  if (pid <= 0) return false;
  // Signal 0 sends nothing and just tests for the process. EPERM means it exists but belongs to
  // another user, so it still counts.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = '?';
  std::string fields = proc_stat_fields(pid, state);
  if (fields.empty()) return false;
  // A zombie has ended and waits to be collected by its parent, so it no longer counts as alive.
  if (state == 'Z' || state == 'X') return false;
  // Field 22 of the stat line is the start time; fields here begin at 3.
  size_t pos = 0;
  // Steps over 19 blanks, from field 3 to the start of field 22. to_ll() then stops at the blank
  // after that number.
  for (int field = 3; field < 22; ++field) {
    pos = fields.find(' ', pos);
    if (pos == std::string::npos) return false;
    ++pos;
  }
  return to_ll(fields.substr(pos)) == start_ticks;
}

PROCESS_REF PROCESS_REF::self() {
  PROCESS_REF ref;
  ref.pid = getpid();
  char state = '?';
  std::string fields = proc_stat_fields(ref.pid, state);
  size_t pos = 0;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
    pos = fields.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  // When /proc cannot be read, pos becomes npos in the loop and start_ticks stays as constructed.
  if (pos != std::string::npos) ref.start_ticks = to_ll(fields.substr(pos));
  return ref;
}

std::string MACHINE_CONFIG::setting(const std::string& key, const std::string& fallback) const {
  auto found = settings.find(key);
  return found == settings.end() ? fallback : found->second;
}

STORAGE_CONTROLLER* MACHINE_CONFIG::find_controller(const std::string& controller_name) {
  for (STORAGE_CONTROLLER& c : controllers) {
    if (c.name == controller_name) return &c;
  }
  return nullptr;
}

std::string MACHINE::folder() const { return parent_directory(settings_file); }

// All UUIDs are tried before any name, so a snapshot named like another one's UUID cannot hide
// that other one. Among snapshots of equal name the first in the list is found.
SNAPSHOT* MACHINE::find_snapshot(const std::string& name_or_uuid) {
  std::string uuid = bare_uuid(name_or_uuid);
  for (SNAPSHOT& s : snapshots) {
    if (s.uuid == uuid) return &s;
  }
  for (SNAPSHOT& s : snapshots) {
    if (s.name == name_or_uuid) return &s;
  }
  return nullptr;
}

// All other states, "paused", "saving" and "gurumeditation" among them, need a living VM process;
// reconcile() turns them into an aborted state when that process is gone.
bool stopped_state(const std::string& state) {
  return state == "poweroff" || state == "saved" || state == "aborted" || state == "aborted-saved";
}

// Marks the machine dirty, so save() writes the new state and its time to the settings file.
// Assigning state directly would skip both.
void MACHINE::set_state(const std::string& new_state) {
  state = new_state;
  state_time = wall_now();
  dirty = true;
}

STATE_STORE::STATE_STORE(std::string home) : home_(std::move(home)) {}

// Saves as well as unlocks, so changes still pending are written when the store goes out of scope.
STATE_STORE::~STATE_STORE() { unlock(); }

std::string STATE_STORE::substitute_file(const std::string& name) const {
  return home_ + "/" + name;
}

bool STATE_STORE::lock(std::string& error) {
  // A second call while the lock is held does nothing, so loaded data and pointers into it stay
  // valid. Calls are not counted: the first unlock() releases the lock.
  if (lock_fd_ >= 0) return true;
  std::string dir = home_ + "/" + state_dir_name;
  if (!make_directories(dir)) {
    error =
        "Failed to create the VirtualBox user home '" + home_ + "' (" + std::strerror(errno) + ")";
    return false;
  }
  std::string path = dir + "/lock";
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    error = "Failed to open '" + path + "' (" + std::strerror(errno) + ")";
    return false;
  }
  // Waits until no other process holds the lock. A signal can break off the wait with EINTR, and
  // then it is simply taken up again.
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = "Failed to lock '" + path + "' (" + std::strerror(errno) + ")";
      ::close(lock_fd_);
      lock_fd_ = -1;
      return false;
    }
  }
  // Loading happens under the lock, so no other process that keeps to it can change the files
  // halfway. When it fails, unlock() has nothing to write, since load() left the lists empty and
  // registry_dirty_ false.
  if (!load(error)) {
    unlock();
    return false;
  }
  return true;
}

void STATE_STORE::unlock() {
  if (lock_fd_ < 0) return;
  // Must come before the lock is released, or another process could load the old state and write
  // it back over these changes.
  save();
  ::flock(lock_fd_, LOCK_UN);
  ::close(lock_fd_);
  lock_fd_ = -1;
  // The lists hold good only under the lock, and the next lock() reads them afresh. Pointers from
  // find_machine() or find_medium() are dead after this.
  machines_.clear();
  media_.clear();
}

bool STATE_STORE::load(std::string& error) {
  machines_.clear();
  media_.clear();
  registry_dirty_ = false;
  std::string text;
  std::string path = home_ + "/" + state_dir_name + "/registry";
  if (!read_file(path, text)) {
    // A missing registry is a normal first start: text stays empty and the lists too. Any other
    // read error is reported, so that an unreadable registry is not mistaken for an empty one.
    if (errno != ENOENT) {
      error = "Failed to read '" + path + "' (" + std::strerror(errno) + ")";
      return false;
    }
    // A fresh home: the service starts its log.
    if (!path_exists(home_ + "/VBoxSVC.log")) {
      service_log("VirtualBox XPCOM Server (VBoxManage substitute) release log");
    }
  }
  for (const std::string& line : split_lines(text)) {
    std::vector<std::string> t = split_tokens(line);
    if (t.size() >= 3 && t[0] == "machine") {
      MACHINE machine;
      machine.uuid = t[1];
      machine.settings_file = t[2];
      // The media named in the settings file are dropped here, because the registry's own "medium"
      // lines are what counts for registered machines.
      std::vector<MEDIUM> unused;
      std::string ignored;
      if (!read_settings_file(machine.settings_file, machine, unused, ignored)) {
        // The machine stays in the list, so a rewritten registry still names it, and save() leaves
        // its settings file alone.
        machine.accessible = false;
      }
      // read_settings_file() resets the whole machine and may have put the file's UUID in, or
      // none. The registry's UUID is the one that holds.
      machine.uuid = t[1];
      machine.dirty = false;
      machines_.push_back(std::move(machine));
    } else if (t.size() >= 4 && t[0] == "medium") {
      media_.push_back({t[1], t[2], t[3]});
    }
  }
  // Runs after the whole registry is read and corrects what processes that have since died left
  // behind.
  for (MACHINE& machine : machines_) reconcile(machine);
  return true;
}

void STATE_STORE::reconcile(MACHINE& machine) {
  if (!machine.accessible) return;
  // pid 0 means that no VM process is recorded.
  if (machine.vm_process.pid != 0 && !machine.vm_process.alive()) {
    // What VBoxSVC does when a VM process goes away without a word.
    machine.vm_process = PROCESS_REF();
    // A process that recorded its own end before it went has left a stopped state, and that is
    // kept. Only a state that needs a living process is replaced.
    if (!stopped_state(machine.state)) {
      // A machine that started from a saved state it still keeps (7.x)
      // is left with that state.
      std::string state = machine.state_kept ? "aborted-saved" : "aborted";
      service_log("VM process of machine '" + machine.config.name +
                  "' ended unexpectedly; state is now '" + state + "'");
      machine.set_state(state);
      // With "aborted-saved" the clock belongs to the saved state still kept, from which the guest
      // can go on. Without such a state it means nothing and is cleared.
      if (!machine.state_kept) machine.guest_clock = 0;
    }
    machine.state_kept = false;
    machine.dirty = true;
  }
  size_t before = machine.sessions.size();
  // Sessions of dead processes are dropped, or a client that died without release_session() would
  // keep the machine locked for good.
  machine.sessions.erase(std::remove_if(machine.sessions.begin(), machine.sessions.end(),
                                        [](const PROCESS_REF& s) { return !s.alive(); }),
                         machine.sessions.end());
  if (machine.sessions.size() != before) machine.dirty = true;
  // 0 means no timed lock. One whose time has passed is cleared here, so it does not stay in the
  // file.
  if (machine.locked_until != 0 && machine.locked_until <= wall_now()) {
    machine.locked_until = 0;
    machine.dirty = true;
  }
}

void STATE_STORE::save() {
  for (MACHINE& machine : machines_) {
    // An inaccessible machine was not read in full, so writing it would replace its settings file
    // with mostly empty values.
    if (!machine.dirty || !machine.accessible) continue;
    write_settings_file(machine, media_);
    machine.dirty = false;
  }
  // The settings files come first, so a newly added machine's file is written before the registry
  // that names it. The registry itself is rewritten just when machines or media were added or
  // removed.
  if (!registry_dirty_) return;
  std::string text;
  for (const MACHINE& machine : machines_)
    text += join_tokens({"machine", machine.uuid, machine.settings_file});
  for (const MEDIUM& medium : media_)
    text += join_tokens({"medium", medium.uuid, medium.type, medium.location});
  write_file_atomic(home_ + "/" + state_dir_name + "/registry", text);
  registry_dirty_ = false;
}

MACHINE* STATE_STORE::find_machine(const std::string& name_or_uuid) {
  // A UUID goes before a name, so a machine named like another one's UUID does not hide it.
  if (MACHINE* found = find_machine_by_uuid(name_or_uuid)) return found;
  for (MACHINE& machine : machines_) {
    // An inaccessible machine's name could not be read reliably, so it can be found by its UUID
    // alone.
    if (machine.accessible && machine.config.name == name_or_uuid) return &machine;
  }
  return nullptr;
}

MACHINE* STATE_STORE::find_machine_by_uuid(const std::string& uuid) {
  if (!looks_like_uuid(uuid)) return nullptr;
  // Braces and upper case are accepted in the search, but the stored UUIDs are compared as they
  // are and so must be in bare lower case.
  std::string bare = bare_uuid(uuid);
  for (MACHINE& machine : machines_) {
    if (machine.uuid == bare) return &machine;
  }
  return nullptr;
}

void STATE_STORE::add_machine(MACHINE machine) {
  machine.dirty = true;
  // Adding may move the whole vector, so pointers obtained earlier from find_machine() must be
  // looked up again.
  machines_.push_back(std::move(machine));
  registry_dirty_ = true;
}

// Takes the machine off the list; its settings file stays on disk. The UUID must be given in its
// stored form, as there is no bare_uuid() here.
void STATE_STORE::remove_machine(const std::string& uuid) {
  machines_.erase(std::remove_if(machines_.begin(), machines_.end(),
                                 [&](const MACHINE& m) { return m.uuid == uuid; }),
                  machines_.end());
  registry_dirty_ = true;
}

MEDIUM* STATE_STORE::find_medium(const std::string& type, const std::string& location_or_uuid) {
  if (looks_like_uuid(location_or_uuid)) {
    MEDIUM* found = find_medium_by_uuid(location_or_uuid);
    // A medium with this UUID but another type is not accepted; the search then goes on with the
    // text taken as a path.
    if (found && found->type == type) return found;
  }
  // A relative path counts from the current directory. The comparison is by text, so two paths to
  // one file through a symbolic link are different media.
  std::string location = absolute_path(location_or_uuid);
  for (MEDIUM& medium : media_) {
    if (medium.type == type && medium.location == location) return &medium;
  }
  return nullptr;
}

MEDIUM* STATE_STORE::find_medium_by_uuid(const std::string& uuid) {
  std::string bare = bare_uuid(uuid);
  for (MEDIUM& medium : media_) {
    if (medium.uuid == bare) return &medium;
  }
  return nullptr;
}

void STATE_STORE::add_medium(MEDIUM medium) {
  media_.push_back(std::move(medium));
  registry_dirty_ = true;
}

// Attachments that name the medium are not touched; medium_users() tells beforehand who still uses
// it.
void STATE_STORE::remove_medium(const std::string& uuid) {
  media_.erase(
      std::remove_if(media_.begin(), media_.end(), [&](const MEDIUM& m) { return m.uuid == uuid; }),
      media_.end());
  registry_dirty_ = true;
}

// Gives one entry per machine that uses the medium now or in a snapshot. The entries point into
// machines_, so they hold until machines are added or removed or the store is unlocked.
std::vector<STATE_STORE::MEDIUM_USER> STATE_STORE::medium_users(
    const std::string& medium_uuid) const {
  std::vector<MEDIUM_USER> users;
  for (const MACHINE& machine : machines_) {
    MEDIUM_USER user{&machine, {}, false};
    for (const ATTACHMENT& a : machine.config.attachments) {
      if (a.medium == medium_uuid) user.in_current_state = true;
    }
    for (const SNAPSHOT& snapshot : machine.snapshots) {
      for (const ATTACHMENT& a : snapshot.config.attachments) {
        if (a.medium == medium_uuid) {
          user.snapshots.push_back(&snapshot);
          // A snapshot with the medium attached twice is listed once.
          break;
        }
      }
    }
    if (user.in_current_state || !user.snapshots.empty()) users.push_back(user);
  }
  return users;
}

// Tells whether somebody else's lock stands in the way of a lock of this kind. This process's own
// sessions do not count.
bool STATE_STORE::machine_locked(const MACHINE& machine, LOCK_KIND kind) const {
  bool vm_holds = machine.vm_process.pid != 0;
  PROCESS_REF me = PROCESS_REF::self();
  // A timed lock has no process behind it and counts like a foreign session until its time is up.
  bool other_session = machine.locked_until > wall_now();
  for (const PROCESS_REF& session : machine.sessions) {
    if (!(session == me)) other_session = true;
  }
  // A shared lock is possible while a VM process holds the machine, whatever other sessions there
  // are. Without one, another session blocks it. The other kind is blocked by either.
  if (kind == LOCK_KIND::SHARED) return !vm_holds && other_session;
  return vm_holds || other_session;
}

// Stays on record until release_session(), or until reconcile() finds the process dead. The entry
// reaches other processes when the store is saved.
void STATE_STORE::claim_session(MACHINE& machine) {
  machine.sessions.push_back(PROCESS_REF::self());
  machine.dirty = true;
}

void STATE_STORE::release_session(MACHINE& machine) {
  PROCESS_REF me = PROCESS_REF::self();
  // Removes every entry equal to this process, so one release undoes several claims.
  machine.sessions.erase(std::remove(machine.sessions.begin(), machine.sessions.end(), me),
                         machine.sessions.end());
  machine.dirty = true;
}

bool STATE_STORE::write_settings_file(const MACHINE& machine, const std::vector<MEDIUM>& media) {
  std::string out = "# VirtualBox machine settings, written by the VBoxManage substitute\n";
  out += join_tokens({"uuid", machine.uuid});
  write_config(out, machine.config);
  // The media the machine uses, so that registervm can register them again.
  auto uses = [&](const std::string& uuid) {
    // Snapshots are searched as well as the current state, so a medium that just an old snapshot
    // uses is written too.
    for (const ATTACHMENT& a : machine.config.attachments) {
      if (a.medium == uuid) return true;
    }
    for (const SNAPSHOT& s : machine.snapshots) {
      for (const ATTACHMENT& a : s.config.attachments) {
        if (a.medium == uuid) return true;
      }
    }
    return false;
  };
  for (const MEDIUM& medium : media) {
    if (uses(medium.uuid))
      out += join_tokens({"medium", medium.uuid, medium.type, medium.location});
  }
  out += join_tokens({"state", machine.state, number_text(machine.state_time)});
  out += join_tokens({"vmprocess", std::to_string(machine.vm_process.pid),
                      std::to_string(machine.vm_process.start_ticks)});
  // The third token stands there only when the state is kept; a line without it reads back as
  // false.
  out += machine.state_kept ? join_tokens({"clock", number_text(machine.guest_clock), "kept"})
                            : join_tokens({"clock", number_text(machine.guest_clock)});
  out += join_tokens(
      {"counters", number_text(machine.bytes_sent), number_text(machine.bytes_received)});
  for (const SHARED_FOLDER& f : machine.transient_folders) {
    // Has its own keyword outside the config block, so that on reading these folders go to
    // transient_folders and not among the config's permanent ones.
    out += join_tokens({"tfolder", f.name, f.host_path, f.readonly ? "1" : "0",
                        f.automount ? "1" : "0", f.mount_point});
  }
  for (const PROCESS_REF& s : machine.sessions) {
    out += join_tokens({"session", std::to_string(s.pid), std::to_string(s.start_ticks)});
  }
  out += join_tokens({"lockeduntil", number_text(machine.locked_until)});
  out += join_tokens({"current", machine.current_snapshot});
  for (const SNAPSHOT& s : machine.snapshots) {
    // The snapshot's config block must follow directly: the reader gives each block to the
    // snapshot line it met last.
    out += join_tokens({"snapshot", s.uuid, s.name, s.description, s.parent, number_text(s.time),
                        s.has_state ? "1" : "0", number_text(s.guest_clock)});
    write_config(out, s.config);
  }
  return write_file_atomic(machine.settings_file, out);
}

bool STATE_STORE::read_settings_file(const std::string& path_given, MACHINE& machine,
                                     std::vector<MEDIUM>& media, std::string& error) {
  const std::string path = path_given;  // may be a field of machine, which is reset below
  std::string text;
  if (!read_file(path, text)) {
    // machine is still untouched at this point; after a later failure it holds whatever was read
    // so far.
    error = std::strerror(errno);
    return false;
  }
  machine = MACHINE();
  machine.settings_file = path;
  // Where the next config block goes: the machine's own config at first, then that of the latest
  // snapshot.
  MACHINE_CONFIG* target = &machine.config;
  bool in_config = false;
  bool seen_uuid = false;
  for (const std::string& line : split_lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> t = split_tokens(line);
    if (t.empty()) continue;
    auto arg = [&](size_t i) { return i < t.size() ? t[i] : std::string(); };
    // Inside a block the lines belong to read_config_line() alone, up to "config-end".
    if (in_config) {
      if (t[0] == "config-end") {
        in_config = false;
      } else if (!read_config_line(t, *target)) {
        // An unknown line fails the whole file. Skipping it would lose its content the next time
        // the file is written.
        error = "unknown settings line '" + line + "'";
        return false;
      }
      continue;
    }
    if (t[0] == "config-begin") {
      in_config = true;
    } else if (t[0] == "uuid") {
      machine.uuid = arg(1);
      seen_uuid = true;
    } else if (t[0] == "medium") {
      // Adds to the caller's list without clearing it, so the list may already hold media.
      media.push_back({arg(1), arg(2), arg(3)});
    } else if (t[0] == "state") {
      machine.state = arg(1);
      machine.state_time = to_double(arg(2));
    } else if (t[0] == "vmprocess") {
      machine.vm_process.pid = to_int(arg(1));
      machine.vm_process.start_ticks = to_ll(arg(2));
    } else if (t[0] == "clock") {
      machine.guest_clock = to_double(arg(1));
      machine.state_kept = arg(2) == "kept";
    } else if (t[0] == "counters") {
      machine.bytes_sent = to_double(arg(1));
      machine.bytes_received = to_double(arg(2));
    } else if (t[0] == "tfolder") {
      machine.transient_folders.push_back({arg(1), arg(2), arg(3) == "1", arg(4) == "1", arg(5)});
    } else if (t[0] == "session") {
      machine.sessions.push_back({to_int(arg(1)), to_ll(arg(2))});
    } else if (t[0] == "lockeduntil") {
      machine.locked_until = to_double(arg(1));
    } else if (t[0] == "current") {
      machine.current_snapshot = arg(1);
    } else if (t[0] == "snapshot") {
      SNAPSHOT s;
      s.uuid = arg(1);
      s.name = arg(2);
      s.description = arg(3);
      s.parent = arg(4);
      s.time = to_double(arg(5));
      s.has_state = arg(6) == "1";
      s.guest_clock = to_double(arg(7));
      machine.snapshots.push_back(std::move(s));
      // push_back() may move the earlier snapshots and leave the old pointer dangling, so target
      // must be set anew right after it.
      target = &machine.snapshots.back().config;
    } else {
      error = "unknown settings line '" + line + "'";
      return false;
    }
  }
  // The UUID is the machine's identity, so a file without one is refused even if all its lines
  // were understood.
  if (!seen_uuid || machine.uuid.empty()) {
    error = "the settings file has no machine UUID";
    return false;
  }
  return true;
}

void STATE_STORE::service_log(const std::string& text) {
  double now = wall_now();
  time_t whole = static_cast<time_t>(now);
  struct tm parts;
  localtime_r(&whole, &parts);
  char stamp[64];
  // The stamp is local time with microseconds: a clock value ending in .25 gives ".250000".
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld main     ", parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<long>((now - static_cast<double>(whole)) * 1e6));
  append_file(home_ + "/VBoxSVC.log", stamp + text + "\n");
}

std::string new_uuid() {
  unsigned char bytes[16];
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Anything but a full 16 bytes counts as failure, since the rest of the array would be
    // undefined.
    ok = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
  }
  if (!ok) {
    // Without the random device the seed mixes the monotonic clock with the pid, so that two
    // processes starting at the same moment still differ.
    unsigned seed = static_cast<unsigned>(mono_now() * 1e6) ^ static_cast<unsigned>(getpid());
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rand_r(&seed));
  }
  // Sets the version 4 mark in the upper half of byte 6 and the variant bits in byte 8: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF. The digits are printed in lower case, the form
  // bare_uuid() gives.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

bool looks_like_uuid(const std::string& text) {
  std::string bare = text;
  // 38 characters are the 36 of the UUID and a pair of braces.
  if (bare.size() == 38 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, 36);
  if (bare.size() != 36) return false;
  for (size_t i = 0; i < bare.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at 8, 13, 18 and 23 and hex digits everywhere else. The cast is needed
    // because isxdigit() is undefined for negative char values.
    if (dash ? bare[i] != '-' : !std::isxdigit(static_cast<unsigned char>(bare[i]))) return false;
  }
  return true;
}

// Does not check that the text is a UUID: any other text just comes back in lower case, which is
// why find_snapshot() can pass a name through it.
std::string bare_uuid(const std::string& text) {
  std::string bare = text;
  if (bare.size() == 38 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, 36);
  for (char& c : bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return bare;
}

// Works on the text alone: "/a/./b/../c" becomes "/a/c". The file need not exist and symbolic
// links are not resolved.
std::string absolute_path(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    std::string base = getcwd(cwd, sizeof cwd) ? cwd : "/";
    full = base + "/" + full;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t end = full.find('/', i);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(i, end - i);
    if (part == "..") {
      // At the root there is nothing left to remove, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string parent_directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool path_exists(const std::string& path) {
  struct stat info;
  // stat() follows symbolic links, so a link whose target is gone counts as absent, as does a path
  // that may not be searched.
  return ::stat(path.c_str(), &info) == 0;
}

bool make_directories(const std::string& path) {
  if (path.empty()) return false;
  struct stat info;
  // An existing file that is no directory makes the call fail.
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  std::string parent = parent_directory(path);
  // Creates the missing parents from the top down. The recursion ends at the first directory that
  // exists, at the latest "/" or ".".
  if (parent != path && parent != "." && !make_directories(parent)) return false;
  // EEXIST is accepted because another process may create the directory between the stat() and
  // here; lock() calls this before it holds the lock.
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool remove_tree(const std::string& path) {
  struct stat info;
  // lstat() looks at a symbolic link itself, so the link is removed and its target left alone. A
  // path that does not exist counts as removed.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (S_ISDIR(info.st_mode)) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Following these entries would recurse without end and climb out of the tree.
        if (name == "." || name == "..") continue;
        // The result need not be checked: an entry that could not be removed makes the rmdir()
        // below fail.
        remove_tree(path + "/" + name);
      }
      ::closedir(dir);
    }
    return ::rmdir(path.c_str()) == 0;
  }
  return ::unlink(path.c_str()) == 0;
}

std::string user_home_directory() {
  const char* configured = std::getenv("VBOX_USER_HOME");
  // An empty variable counts as unset. A relative path is fixed to the current directory now, so a
  // later change of directory does not move the home.
  if (configured && *configured) return absolute_path(configured);
  // Never a real VirtualBox's home (~/.VirtualBox, ~/.config/VirtualBox):
  // the substitute's state would mix with a real installation's machines.
  const char* data = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME is used; a relative one is passed over in favour of HOME.
  if (data && *data == '/') return std::string(data) + "/hyperwarden-vboxmanage";
  const char* home = std::getenv("HOME");
  // /tmp is the last resort, so there is a path even without any of the variables.
  std::string base = home && *home ? home : "/tmp";
  return base + "/.local/share/hyperwarden-vboxmanage";
}
