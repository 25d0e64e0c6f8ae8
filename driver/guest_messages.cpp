// Trickle-ups and intermediate uploads requested by the guest, and the
// elapsed-time trickle.
#include "driver/guest_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/time_process.h"
#include "runtime/runtime.h"
#include "task/job_file.h"
#include "driver/shared_files.h"
#include "task/wrapper_log.h"

namespace {

// A trickle is a short message. A guest file longer than this is not sent:
// read whole, a huge one would take all the memory there is.
constexpr size_t TRICKLE_MAX_BYTES = 1 << 20;

// The content of a trickle file up to its first NUL byte (the message is a
// C string), at most TRICKLE_MAX_BYTES of it; false when it is no regular
// file or cannot be read.
bool read_trickle_file(const char* path, std::string& text) {
    text.clear();
    FILE* f = open_regular_shared_file(path);
    if (!f) return false;
    char block[65536];
    size_t n;
    while (text.size() < TRICKLE_MAX_BYTES &&
           (n = fread(block, 1, std::min(sizeof(block), TRICKLE_MAX_BYTES - text.size()), f)) > 0) {
        text.append(block, n);
    }
    bool read_error = ferror(f) != 0;
    fclose(f);
    text.resize(strlen(text.c_str()));
    return !read_error;
}

}  // namespace

void report_trickles(const VBOX_JOB& job, TRICKLE_QUEUE& queue) {
    for (const std::string& name : job.trickle_trigger_files) {
        char path[SHARED_PATH_SIZE];
        if (!shared_path(name, path) || !shared_file_exists(name)) {
            queue.done(name);
            continue;
        }
        if (!queue.may_send(name)) continue;
        std::string text;
        double size = 0;
        if (file_size(path, size) == 0 && size > TRICKLE_MAX_BYTES) {
            wrapper_log("ERROR: trickle trigger file %s is larger than %zu bytes; not sent", name.c_str(),
                        TRICKLE_MAX_BYTES);
        } else if (!read_trickle_file(path, text)) {
            wrapper_log("ERROR: can't read trickle trigger file %s", name.c_str());
        } else {
            int retval = quarn_send_trickle_up(name.c_str(), text.c_str());
            if (retval) {
                wrapper_log("quarn_send_trickle_up() failed: %s (%d)", error_text(retval), retval);
            } else {
                wrapper_log("Reporting a trickle. (%s)", name.c_str());
            }
        }
        queue.done(name);
        delete_shared_file(name);
    }
}

void report_intermediate_uploads(VBOX_JOB& job) {
    for (INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
        if (!shared_file_exists(upload.file)) continue;
        if (!upload.reported && !upload.ignore) {
            wrapper_log("Reporting an intermediate file. (%s)", upload.file.c_str());
            int retval = quarn_upload_file(upload.file.c_str());
            if (retval) {
                wrapper_log("quarn_upload_file() failed: %s", error_text(retval));
                upload.ignore = true;
            } else {
                upload.reported = true;
            }
        } else if (upload.reported && !upload.ignore) {
            if (quarn_upload_status(upload.file.c_str()) == 0) {
                wrapper_log("Intermediate file uploaded. (%s)", upload.file.c_str());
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
