// VBoxManage runs: the prefix, result codes, retries, error lines, trace
// files and the quoting of inserted values.
#include "hypervisor/vboxmanage_runner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "task/wrapper_log.h"

namespace {

const char* const kSessionLockedNote =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. QUARN cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const kServiceUnreachableNote =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

// The first "(0x...)" code in the output, 0 without one.
int printed_result_code(const std::string& output) {
  size_t open = output.find("(0x");
  if (open == std::string::npos) return 0;
  size_t start = open + 1;
  size_t close = output.find(')', start);
  std::string digits = output.substr(start, close == std::string::npos ? std::string::npos
                                                                        : close - start);
  unsigned long long value = strtoull(digits.c_str(), nullptr, 16);
  return static_cast<int>(static_cast<uint32_t>(value));
}

void append_note_once(std::string& notes, const char* note, const char* marker) {
  if (notes.find(marker) == std::string::npos) notes += note;
}

}  // namespace

std::string quote_value(std::string_view value) {
  std::string word = "'";
  for (char c : value) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string quote_path(std::string_view path) {
  if (!path.empty() && path.front() == '-') {
    std::string safe = "./";
    safe += path;
    return quote_value(safe);
  }
  return quote_value(path);
}

int vbm_popen(const std::string& command, std::string& output, unsigned timeout,
              COMMAND_RUNNER& runner) {
  output.clear();
  COMMAND_RESULT run = runner.run(command, timeout);
  output = std::move(run.output);
  if (run.status == ERR_FOPEN) {
    wrapper_log("vbm_popen popen failed! (%d).", run.error_number);
    return ERR_FOPEN;
  }
  if (run.status == ERR_TIMEOUT) {
    // Whatever it printed before it hung is no verdict.
    wrapper_log("vbm_popen: no end of output after %u seconds; command killed.", timeout);
    return ERR_TIMEOUT;
  }
  int result = printed_result_code(output);
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
    result = VBOX_SERVICE_UNAVAILABLE;
  }
  return result;
}

int run_vboxmanage(std::string& command, std::string& output, const char* purpose,
                   bool log_failure, bool retry_all, unsigned timeout, bool trace,
                   COMMAND_RUNNER& runner, CLOCK& clock) {
  command = "VBoxManage -q " + command;
  std::string notes;
  double retry_delay = 1.0;
  int retries = 0;
  int code = 0;
  for (;;) {
    code = vbm_popen(command, output, timeout, runner);
    if (trace) trace_vboxmanage(command, output, code);
    if (code == 0) break;
    bool session_code = code == VBOX_SESSION_LOCKED || code == VBOX_SERVICE_UNREACHABLE;
    if (code == VBOX_SESSION_LOCKED) {
      append_note_once(notes, kSessionLockedNote, "Another VirtualBox management");
    } else if (code == VBOX_SERVICE_UNREACHABLE) {
      append_note_once(notes, kServiceUnreachableNote, "Unable to communicate with VirtualBox");
    }
    if (session_code && retries > 0) retry_delay *= 2;
    if (!retry_all && !session_code) break;
    if (retries == 5) break;
    ++retries;
    clock.sleep(retry_delay);
  }
  if (code != 0 && log_failure) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", purpose, code,
                command.c_str(), output.c_str());
  }
  return code;
}

void trace_vboxmanage(const std::string& command, const std::string& output, int code) {
  if (FILE* replay = fopen("vbox_replay.txt", "ae")) {
    fprintf(replay, "%s\n", command.c_str());
    fclose(replay);
  }
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  FILE* trace = fopen("vbox_trace.txt", "ae");
  if (!trace) return;
  fprintf(trace, "%s (%d): ", stamp, static_cast<int>(getpid()));
  fprintf(trace, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), code,
          output.c_str());
  fclose(trace);
}
