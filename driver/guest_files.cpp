// Reading the guest's trigger and fraction-done files.
#include "driver/guest_files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/file_helpers.h"
#include "task/job_file.h"
#include "driver/shared_files.h"

namespace {

// Lines of a trigger file are read in pieces of at most this many characters.
constexpr int TRIGGER_LINE_SIZE = 1024;
// Pieces of a trigger-file message read at most: every piece holds at least
// one byte of the file, but NUL bytes add nothing to the message.
constexpr size_t TRIGGER_PIECES_MAX = TRIGGER_MESSAGE_MAX;
// The fraction-done file is read from this many bytes before its end.
constexpr long FRACTION_TAIL_BYTES = 32;
constexpr int FRACTION_LINE_SIZE = 256;
// Lines of the fraction-done file read at most: the tail holds 32 or fewer,
// and a guest appending while it is read adds a few more.
constexpr int FRACTION_LINES_MAX = 1024;

void read_trigger_file(const std::string& name, int& value, bool& notice, std::string& message) {
    value = 0;
    message.clear();
    char path[SHARED_PATH_SIZE];
    if (!shared_path(name, path)) return;
    FILE* f = open_regular_shared_file(path);
    if (!f) return;
    char line[TRIGGER_LINE_SIZE];
    if (fgets(line, sizeof(line), f)) {
        value = atoi(line);
        if (fgets(line, sizeof(line), f)) {
            notice = atoi(line) != 0;
            for (size_t pieces = 0; message.size() < TRIGGER_MESSAGE_MAX && pieces < TRIGGER_PIECES_MAX &&
                                    fgets(line, sizeof(line), f);
                 pieces++) {
                message += line;
            }
            if (message.size() > TRIGGER_MESSAGE_MAX) message.resize(TRIGGER_MESSAGE_MAX);
        }
    }
    fclose(f);
}

}  // namespace

void read_completion_file(const VBOX_JOB& job, int& status, bool& notice, std::string& message) {
    read_trigger_file(job.completion_trigger_file, status, notice, message);
}

void read_temporary_exit_file(const VBOX_JOB& job, int& delay, bool& notice, std::string& message) {
    read_trigger_file(job.temporary_exit_trigger_file, delay, notice, message);
}

bool read_fraction_done_file(const VBOX_JOB& job, double& fraction) {
    char path[SHARED_PATH_SIZE];
    if (!shared_path(job.fraction_done_filename, path)) return false;
    FILE* f = open_regular_shared_file(path);
    if (!f) return false;
    // A file shorter than the tail cannot seek there and is read whole.
    fseek(f, -FRACTION_TAIL_BYTES, SEEK_END);
    double last = 0;
    char line[FRACTION_LINE_SIZE];
    for (int lines = 0; lines < FRACTION_LINES_MAX && fgets(line, sizeof(line), f); lines++) {
        double value;
        // A guest writing "nan" must not turn the progress report into NaN.
        if (sscanf(line, "%lf", &value) == 1 && !std::isnan(value)) last = value;
    }
    fclose(f);
    if (last < 0) last = 0;
    if (last > 1) last = 1;
    fraction = last;
    return true;
}
