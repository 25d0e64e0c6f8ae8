// Trickle-ups and intermediate uploads requested by the guest, and the
// elapsed-time trickle.
#include "guest/guest_messages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest/shared_files.h"
#include "lib/error_codes.h"
#include "lib/time_process.h"
#include "lib/untrusted_text.h"
#include "runtime/runtime.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"

namespace {

// A trickle is a short message. A guest file longer than this is not sent:
// read whole, a huge one would take all the memory there is.
constexpr size_t TRICKLE_MAX_BYTES = 1 << 20;

// The content of a trickle file up to its first NUL byte (the message is a
// C string). False when it cannot be read; too_large is set, and nothing
// read, for a file of more than TRICKLE_MAX_BYTES.
bool read_trickle_file(FILE* f, std::string& text, bool& too_large) {
  text.clear();
  struct stat status;
  too_large =
      fstat(fileno(f), &status) == 0 && status.st_size > static_cast<off_t>(TRICKLE_MAX_BYTES);
  if (too_large) return false;
  char block[65536];
  size_t n;
  while (text.size() < TRICKLE_MAX_BYTES &&
         (n = fread(block, 1, std::min(sizeof(block), TRICKLE_MAX_BYTES - text.size()), f)) > 0) {
    text.append(block, n);
  }
  bool read_error = ferror(f) != 0;
  text.resize(strlen(text.c_str()));
  return !read_error;
}

}  // namespace

void report_trickles(const VBOX_JOB& job, TRICKLE_QUEUE& queue) {
  for (const std::string& name : job.trickle_trigger_files) {
    struct stat status;
    SHARED_ENTRY entry = look_up_shared_file(name, status);
    if (entry == SHARED_ENTRY::MISSING || entry == SHARED_ENTRY::BAD_NAME) {
      queue.done(name);
      continue;
    }
    // A refused file is no trickle and waits for no turn. Only the name
    // goes, in every case: a link is removed, never what it points to.
    if (entry != SHARED_ENTRY::REGULAR) {
      log_refusal(name, entry, "not sent, removed");
      // Gone: another one put there later is logged again.
      if (delete_shared_file(name) == 0) log_refusal(name, SHARED_ENTRY::MISSING, "");
      queue.done(name);
      continue;
    }
    if (!queue.may_send(name)) continue;
    std::string shown = escape_untrusted(name);
    FILE* f = open_shared_file(name, &entry);
    log_refusal(name, entry, "not sent, removed");
    std::string text;
    bool too_large = false;
    bool kept = false;
    if (!f) {
      if (entry == SHARED_ENTRY::MISSING)
        wrapper_log("ERROR: can't read trickle trigger file %s", shown.c_str());
    } else if (!read_trickle_file(f, text, too_large)) {
      if (too_large) {
        wrapper_log("ERROR: trickle trigger file %s is larger than %zu bytes; not sent",
                    shown.c_str(), TRICKLE_MAX_BYTES);
      } else {
        wrapper_log("ERROR: can't read trickle trigger file %s", shown.c_str());
      }
    } else {
      int retval = quarn_send_trickle_up(name.c_str(), text.c_str());
      if (retval) {
        // Not written (a full disk, a file that cannot be opened): the
        // guest's file stays for a later pass.
        wrapper_log("quarn_send_trickle_up() failed for %s: %s (%d); kept for a later try",
                    shown.c_str(), error_text(retval), retval);
        kept = true;
      } else {
        wrapper_log("Reporting a trickle. (%s)", shown.c_str());
      }
    }
    if (f) fclose(f);
    queue.done(name);
    if (!kept) delete_shared_file(name);
  }
}

void report_intermediate_uploads(VBOX_JOB& job) {
  for (INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
    struct stat status;
    SHARED_ENTRY entry = look_up_shared_file(upload.file, status);
    if (entry == SHARED_ENTRY::MISSING || entry == SHARED_ENTRY::BAD_NAME) continue;
    // The client uploads the output file it knows under this logical name;
    // the guest's file only says it is ready. One that is a link (perhaps
    // to a host file) or not a plain file asks for nothing.
    log_refusal(upload.file, entry, "no upload asked for");
    if (entry != SHARED_ENTRY::REGULAR) continue;
    std::string shown = escape_untrusted(upload.file);
    if (!upload.reported && !upload.ignore) {
      wrapper_log("Reporting an intermediate file. (%s)", shown.c_str());
      int retval = quarn_upload_file(upload.file.c_str());
      if (retval) {
        wrapper_log("quarn_upload_file() failed for %s: %s", shown.c_str(), error_text(retval));
        upload.ignore = true;
      } else {
        upload.reported = true;
      }
    } else if (upload.reported && !upload.ignore) {
      if (quarn_upload_status(upload.file.c_str()) == 0) {
        wrapper_log("Intermediate file uploaded. (%s)", shown.c_str());
        upload.ignore = true;
      }
    }
  }
}

void send_cpu_time_trickle(ELAPSED_TIME_TRICKLE& trickle, double elapsed_time, double interval,
                           TRICKLE_QUEUE& queue) {
  if (interval > elapsed_time - trickle.last_elapsed_time) return;
  if (!queue.may_send(ELAPSED_TIME_TRICKLE_SOURCE)) return;
  queue.done(ELAPSED_TIME_TRICKLE_SOURCE);
  trickle.last_elapsed_time = elapsed_time;
  wrapper_log("Status Report: Trickle-Up Event.");
  char text[256];
  snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", trickle.last_elapsed_time);
  int retval = quarn_send_trickle_up("cpu_time", text);
  if (retval) wrapper_log("Sending Trickle-Up Event failed (%d).", retval);
}

void send_cpu_time_trickle(double elapsed_time, double interval) {
  static ELAPSED_TIME_TRICKLE process_trickle;
  send_cpu_time_trickle(process_trickle, elapsed_time, interval);
}
