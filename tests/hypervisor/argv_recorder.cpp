// A stand-in for VBoxManage that records how it was started, for the tests
// of the real command runner.
//
// HW_RECORD_FILE names the record: every run appends its argument count
// and its arguments (argv[1] on), each ended by a NUL byte. The run also
// writes, replacing them, <record>.env (its environment, NUL-separated) and
// <record>.proc (lines "pid=", "pgid=", "fds=" with its open descriptors,
// and the SigBlk/SigIgn lines of /proc/self/status). It prints
// HW_RECORD_OUTPUT on standard output and HW_RECORD_STDERR on standard
// error when they are set; then sleeps HW_RECORD_SLEEP seconds when that is
// set (a hung tool), and exits 0.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void write_status_lines(FILE* out) {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return;
  char line[512];
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) fputs(line, out);
  }
  fclose(status);
}

void write_descriptors(FILE* out) {
  int own = fileno(out);
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  std::string list;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd == dirfd(dir) || fd == own) continue;
    if (!list.empty()) list += ',';
    list += entry->d_name;
  }
  closedir(dir);
  fprintf(out, "fds=%s\n", list.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = getenv("HW_RECORD_FILE");
  if (record) {
    if (FILE* out = fopen(record, "ab")) {
      fprintf(out, "%d", argc - 1);
      fputc('\0', out);
      for (int i = 1; i < argc; ++i) {
        fputs(argv[i], out);
        fputc('\0', out);
      }
      fclose(out);
    }
    std::string env_path = std::string(record) + ".env";
    if (FILE* out = fopen(env_path.c_str(), "wb")) {
      for (char** entry = environ; *entry; ++entry) {
        fputs(*entry, out);
        fputc('\0', out);
      }
      fclose(out);
    }
    std::string proc_path = std::string(record) + ".proc";
    if (FILE* out = fopen(proc_path.c_str(), "w")) {
      fprintf(out, "pid=%d\npgid=%d\n", static_cast<int>(getpid()), static_cast<int>(getpgrp()));
      write_descriptors(out);
      write_status_lines(out);
      fclose(out);
    }
  }
  if (const char* text = getenv("HW_RECORD_OUTPUT")) fputs(text, stdout);
  fflush(stdout);
  if (const char* text = getenv("HW_RECORD_STDERR")) fputs(text, stderr);
  if (const char* seconds = getenv("HW_RECORD_SLEEP")) sleep(static_cast<unsigned>(atoi(seconds)));
  return 0;
}
