// Trickle-up messages, upload requests and the client's upload statuses.
//
// The task writes a file into the slot directory and sets a notice flag;
// the timer thread tells the client on trickle_out within a second. Upload
// statuses arrive as "quarn_ufs_<name>" files announced on trickle_in.
//
// One trickle-up file at a time: the client moves "trickle_up.xml" away
// when it takes it, and quarn_trickle_up_taken tells senders when it has.
//
// Threads: quarn_send_trickle_up, quarn_trickle_up_taken, quarn_upload_file
// and quarn_upload_status on the main thread; the notice and the status scan
// on the timer thread. upload_lock guards the status list between them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/text_format.h"
#include "lib/time_process.h"
#include "runtime/host_prefs.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace {
const char TRICKLE_UP_FILE[] = "trickle_up.xml";
const char UPLOAD_REQUEST_PREFIX[] = "quarn_ufr_";
const char UPLOAD_STATUS_PREFIX[] = "quarn_ufs_";
// How long a client that has read the trickle-up notice is given to move
// "trickle_up.xml" away before the file counts as taken all the same.
constexpr double TRICKLE_UP_TAKE_SECONDS = 3;
}  // namespace

int send_trickle_up(RUNTIME_STATE& state, const char* variety, const char* text) {
  FILE* file = fopen_retry(TRICKLE_UP_FILE, "wb");
  if (!file) return ERR_FOPEN;
  // The variety is the name of a file the job chose: text, never markup.
  fprintf(file, "<variety>%s</variety>\n", escape_xml_text(variety).c_str());
  size_t length = strlen(text);
  bool whole = !length || fwrite(text, 1, length, file) == length;
  // A full disk shows only when the buffer is written out at the close;
  // the client is told of no message it would find cut or empty.
  if (ferror(file)) whole = false;
  if (fclose(file) != 0) whole = false;
  if (!whole) {
    remove(TRICKLE_UP_FILE);
    return ERR_WRITE;
  }
  state.have_new_trickle_up = true;
  return 0;
}

int quarn_send_trickle_up(const char* variety, const char* text) {
  return send_trickle_up(runtime_state(), variety, text);
}

bool trickle_up_taken(RUNTIME_STATE& state, double now) {
  if (!state.segment) return true;
  // The notice has not gone out, or the client has not read it yet.
  if (state.have_new_trickle_up || channel_holds_message(state.segment->trickle_out)) return false;
  if (!file_exists(TRICKLE_UP_FILE)) {
    state.trickle_up_left_since = -1;
    return true;
  }
  // The client read the notice but the file is still there: it is about to
  // move it, or it copies the file and leaves it. The first is given time;
  // after that, writing over a message already copied loses nothing.
  if (state.trickle_up_left_since < 0) state.trickle_up_left_since = now;
  return now - state.trickle_up_left_since >= TRICKLE_UP_TAKE_SECONDS;
}

bool quarn_trickle_up_taken() { return trickle_up_taken(runtime_state(), now_seconds()); }

void announce_left_trickle_up(RUNTIME_STATE& state) {
  if (state.segment && file_exists(TRICKLE_UP_FILE)) state.have_new_trickle_up = true;
}

int upload_file(RUNTIME_STATE& state, const char* name) {
  std::string path = std::string(UPLOAD_REQUEST_PREFIX) + name;
  FILE* file = fopen_retry(path.c_str(), "w");
  if (!file) return ERR_FOPEN;
  state.have_new_upload_file = true;
  fclose(file);
  state.listen_trickle_in = true;
  return 0;
}

int quarn_upload_file(const char* name) { return upload_file(runtime_state(), name); }

int upload_status(RUNTIME_STATE& state, const char* name) {
  std::lock_guard<std::mutex> lock(state.upload_lock);
  for (const auto& [logical_name, status] : state.upload_statuses) {
    if (logical_name == name) return status;
  }
  return ERR_NOT_FOUND;
}

int quarn_upload_status(const char* name) { return upload_status(runtime_state(), name); }

void send_trickle_notice(RUNTIME_STATE& state) {
  if (!state.segment) return;
  // Each flag is taken as it is sent, so a trickle or upload made while
  // the notice goes out is announced by the next one instead of being lost.
  bool trickle_up = state.have_new_trickle_up.exchange(false);
  bool upload = state.have_new_upload_file.exchange(false);
  if (!trickle_up && !upload) return;
  char text[64] = "";
  if (trickle_up) append_bounded(text, "<have_new_trickle_up/>\n", sizeof text);
  if (upload) append_bounded(text, "<have_new_upload_file/>\n", sizeof text);
  if (!channel_send(state.segment->trickle_out, text)) {
    if (trickle_up) state.have_new_trickle_up = true;
    if (upload) state.have_new_upload_file = true;
  }
}

void read_upload_statuses(RUNTIME_STATE& state) {
  char prefix[256];
  char directory[4096];
  make_absolute_path("", directory);
  DIRECTORY_LISTING listing(directory);
  const size_t prefix_length = strlen(UPLOAD_STATUS_PREFIX);
  std::string name;
  while (listing.next_name(name)) {
    if (name.compare(0, prefix_length, UPLOAD_STATUS_PREFIX) != 0) continue;
    std::string logical_name = name.substr(prefix_length, 255);
    std::string path = std::string(directory) + "/" + name;
    FILE* file = fopen_retry(path.c_str(), "r");
    if (!file) {
      fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
              time_pid_prefix(prefix, sizeof prefix), name.c_str());
      continue;
    }
    char line[256];
    char* got = fgets(line, sizeof line, file);
    fclose(file);
    const char* tag = got ? strstr(line, "<status>") : nullptr;
    long status = 0;
    bool converted = false;
    if (tag) {
      errno = 0;
      status = strtol(tag + strlen("<status>"), nullptr, 0);
      converted = errno == 0;
    }
    if (!converted) {
      if (got) line[strcspn(line, "\n")] = 0;
      fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
              time_pid_prefix(prefix, sizeof prefix), got ? line : name.c_str());
      continue;
    }
    // A later status file for the same name replaces what an earlier one
    // said: the last one counts.
    std::lock_guard<std::mutex> lock(state.upload_lock);
    bool replaced = false;
    for (auto& [known_name, known_status] : state.upload_statuses) {
      if (known_name != logical_name) continue;
      known_status = static_cast<int>(status);
      replaced = true;
    }
    if (!replaced) state.upload_statuses.emplace_back(logical_name, static_cast<int>(status));
  }
}

void handle_trickle_in(RUNTIME_STATE& state, const char* text) {
  if (strstr(text, "<have_trickle_down/>")) state.have_trickle_down = true;
  if (strstr(text, "<upload_file_status/>")) read_upload_statuses(state);
}
