// The checkpoint file, vbox_checkpoint.xml, and its atomic replacement.
#include "task/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/text_stream.h"
#include "lib/xml_scanner.h"
#include "task/port_files.h"
#include "task/wrapper_log.h"

namespace {

// The directory part of path ("." when it has none), for syncing the rename.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/name" the cut below would give an empty string, which open() cannot open.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in directory durable. Some file systems cannot sync a
// directory; the rename has happened by then, so that is not an error.
void sync_directory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

// The temporary file sits beside the target because rename() works only within one file system. If
// it cannot be opened, file_ stays null and commit() answers ERR_FOPEN.
REPLACEMENT_FILE::REPLACEMENT_FILE(const char* target_path)
    : target_path_(target_path), temporary_path_(std::string(target_path) + ".tmp") {
  // A temporary file left by a crash is simply overwritten.
  file_ = fopen_retry(temporary_path_.c_str(), "w");
}

REPLACEMENT_FILE::~REPLACEMENT_FILE() { discard(); }

// A non-null file_ means the temporary file is still pending. commit() nulls it once the file is
// closed, so the destructor then finds nothing to remove.
void REPLACEMENT_FILE::discard() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
    unlink(temporary_path_.c_str());
  }
}

int REPLACEMENT_FILE::commit() {
  if (!file_) return ERR_FOPEN;
  int retval = 0;
  // ferror() stays set after an earlier failed write, so a lost line is noticed here even if the
  // last flush succeeds. The content then goes from stdio to the kernel and on to the disk before
  // the rename; in another order a power loss could leave the target's name on missing data.
  if (ferror(file_)) {
    retval = ERR_FWRITE;
  } else if (fflush(file_) != 0) {
    retval = ERR_FFLUSH;
  } else if (fsync(fileno(file_)) != 0) {
    retval = ERR_FSYNC;
  }
  if (retval) {
    discard();
    return retval;
  }
  int close_result = fclose(file_);
  // fclose() ends the FILE even when it fails, so the pointer is dropped at once and discard()
  // cannot close it a second time.
  file_ = nullptr;
  // A failed close skips the rename, so the target keeps its old content.
  if (close_result != 0 || rename(temporary_path_.c_str(), target_path_.c_str()) != 0) {
    unlink(temporary_path_.c_str());
    return ERR_FWRITE;
  }
  sync_directory(directory_of(target_path_));
  return 0;
}

// parse() does not call this: it lays the file's values over whatever the record holds, so a
// reused record needs clear() first to lose its old values.
void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
  snapshot_taken = false;
  finished = false;
  finish_status = 0;
  guest_log_bytes = 0;
  brought_up = false;
  failed_starts = 0;
  failed_start_status = 0;
}

// The port files are attempted even when the checkpoint could not be replaced, as that failure
// goes to the log only.
int VBOX_CHECKPOINT::write() const {
  write_before_bring_up();
  write_port_files(webapi_port, remote_desktop_port);
  return 0;
}

int VBOX_CHECKPOINT::write_before_bring_up() const {
  REPLACEMENT_FILE replacement(CHECKPOINT_FILENAME);
  int retval = ERR_FOPEN;
  if (replacement.file()) {
    TEXT_STREAM stream;
    stream.attach_file(replacement.file());
    stream.stream_printf(
        "<vbox_checkpoint>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <webapi_port>%d</webapi_port>\n"
        "    <remote_desktop_port>%d</remote_desktop_port>\n",
        elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    // Always written: a file without it counts as having a snapshot when it
    // records CPU time (files of earlier releases).
    stream.stream_printf("    <snapshot_taken>%d</snapshot_taken>\n", snapshot_taken ? 1 : 0);
    // The element's presence carries the finished flag, so a status of 0 is written too and
    // parse() sets finished from it. The byte count below is left out at 0, which a cleared record
    // already holds.
    if (finished) stream.stream_printf("    <finish_status>%d</finish_status>\n", finish_status);
    if (guest_log_bytes) {
      stream.stream_printf("    <guest_log_bytes>%llu</guest_log_bytes>\n", guest_log_bytes);
    }
    if (brought_up) stream.stream_printf("    <brought_up>1</brought_up>\n");
    if (failed_starts > 0) {
      stream.stream_printf(
          "    <failed_starts>%d</failed_starts>\n"
          "    <failed_start_status>%d</failed_start_status>\n",
          failed_starts, failed_start_status);
    }
    // parse_open_file() returns 0 only on reaching this end tag, which is how it tells a whole
    // file from one cut short.
    stream.stream_printf("</vbox_checkpoint>\n");
    retval = replacement.commit();
  }
  if (retval) {
    wrapper_log("WARNING: Cannot write checkpoint file %s: %s (%d); the previous one is kept.",
                CHECKPOINT_FILENAME, error_text(retval), retval);
  }
  return 0;
}

int VBOX_CHECKPOINT::update(double new_elapsed_time, double new_cpu_time) {
  // The record changes before the write, so if this write fails the next one still carries the new
  // times.
  elapsed_time = new_elapsed_time;
  cpu_time = new_cpu_time;
  return write();
}

int VBOX_CHECKPOINT::record_finish(int status) {
  finished = true;
  finish_status = status;
  return write();
}

int VBOX_CHECKPOINT::parse() {
  FILE* f = fopen_retry(CHECKPOINT_FILENAME, "r");
  // Without a file the defaults at the end of parse_open_file() do not run, so a cleared record
  // keeps brought_up false.
  if (!f) return ERR_FOPEN;
  int retval = parse_open_file(f);
  fclose(f);
  return retval;
}

int VBOX_CHECKPOINT::parse_open_file(FILE* f) {
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_SCANNER xp(stream);
  // Only the end tag replaces this value, so a wrong root and an early end of input both give the
  // syntax error.
  int retval = ERR_XML_SYNTAX;
  bool snapshot_element = false;
  bool bring_up_element = false;
  if (xp.expect_root("vbox_checkpoint")) {
    while (!xp.next_item()) {
      if (xp.item_is_tag) {
        if (xp.item_is("/vbox_checkpoint")) {
          retval = 0;
          break;
        }
        if (xp.take_double("elapsed_time", elapsed_time)) continue;
        if (xp.take_double("cpu_time", cpu_time)) continue;
        if (xp.take_int("webapi_port", webapi_port)) continue;
        if (xp.take_int("remote_desktop_port", remote_desktop_port)) continue;
        int flag = 0;
        if (xp.take_int("snapshot_taken", flag)) {
          snapshot_taken = flag != 0;
          snapshot_element = true;
          continue;
        }
        if (xp.take_int("finish_status", finish_status)) {
          finished = true;
          continue;
        }
        if (xp.take_ull("guest_log_bytes", guest_log_bytes)) continue;
        if (xp.take_int("brought_up", flag)) {
          brought_up = flag != 0;
          bring_up_element = true;
          continue;
        }
        if (xp.take_int("failed_starts", failed_starts)) {
          // A count alone also shows that the file's writer knew of bring-ups, so brought_up is
          // not assumed below.
          bring_up_element = true;
          continue;
        }
        if (xp.take_int("failed_start_status", failed_start_status)) continue;
      }
      // An item that nothing above took is logged and passed over; it does not fail the parse.
      wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.item);
    }
  }
  // Files written before the element existed had a snapshot to restore
  // whenever they recorded CPU time.
  if (!snapshot_element && cpu_time > 0) snapshot_taken = true;
  // Both defaults also apply when the document broke off. A file that ends after a cpu_time of 120
  // sets snapshot_taken and brought_up and still returns the syntax error. With failed_starts 2
  // and no brought_up element, brought_up keeps the value it had before the parse.
  if (!bring_up_element) brought_up = true;
  return retval;
}
