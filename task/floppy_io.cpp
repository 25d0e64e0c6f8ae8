// The floppy-image channel: one message each way through a shared image file.
//
// The image is opened close-on-exec, so that VBoxManage and VirtualBox
// children do not inherit it; the stream is a standard iostream over that
// descriptor.
#include "task/floppy_io.h"

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <vector>

#include "lib/clock.h"

namespace FloppyIONS {

namespace {

// The regions lie at 0 to 14334 and 14335 to 28669, and the two control bytes fill the end: 2 *
// 14335 + 2 = 28672. Host and guest must agree on these numbers, so a change here needs the same
// change on the other side.
constexpr int IMAGE_SIZE = 28672;
constexpr int REGION_SIZE = 14335;
constexpr int FIRST_CONTROL_BYTE = 28670;
constexpr int SECOND_CONTROL_BYTE = 28671;
constexpr double SYNC_POLL_SECONDS = 0.25;

const char MSG_CREATE[] = "Error while creating floppy I/O file!";
const char MSG_CREATE_NOCREATE[] =
    "Error while creating floppy I/O file, because it wasn't found even though "
    "F_NOCREATE was specified!";
const char MSG_NOT_READY[] = "Stream is not ready!";
const char MSG_BAD_SYNC[] = "I/O Stream reported no-good state while waiting for sync!";
const char MSG_BAD_SEND[] = "I/O Stream reported no-good state while sending!";
const char MSG_BAD_RECEIVE[] = "I/O Stream reported no-good state while receiving!";
const char MSG_TIMEOUT[] = "Timed-out while waiting for sync!";

// A read-and-write iostream that owns its file descriptor.
class IMAGE_STREAM : public std::iostream {
 public:
  // The base is built before buffer_ exists, so it starts with a null buffer, which sets badbit.
  // The rdbuf() call attaches the buffer and clears that state.
  explicit IMAGE_STREAM(int fd)
      : std::iostream(nullptr), buffer_(fd, std::ios::in | std::ios::out) {
    rdbuf(&buffer_);
  }

 private:
  // Closes the descriptor when the stream is destroyed.
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

// The full text is built here so that what() can return a pointer that lives as long as the
// exception, without allocating. Code -4 gives "Stream is not ready!. Error code = -4".
FloppyIOException::FloppyIOException(int error_code, const std::string& error_message)
    : code(error_code),
      message(error_message),
      what_text_(error_message + ". Error code = " + std::to_string(error_code)) {}

const char* FloppyIOException::what() const noexcept { return what_text_.c_str(); }

FloppyIO::FloppyIO(const char* filename, int flags, CLOCK* clock)
    : input_offset(0),
      input_size(REGION_SIZE),
      output_offset(0),
      output_size(REGION_SIZE),
      input_control_offset(0),
      output_control_offset(0),
      use_sync((flags & F_SYNCHRONIZED) != 0),
      timeout(5),
      error(0),
      use_exceptions((flags & F_EXCEPT) != 0),
      image_size(IMAGE_SIZE),
      clock_(clock ? clock : &real_clock()) {
  // The two sides swap regions and control bytes: the guest reads at 0 and watches byte 28670,
  // exactly where the host writes and raises its flag.
  if (flags & F_CLIENT) {
    input_offset = 0;
    output_offset = REGION_SIZE;
    input_control_offset = FIRST_CONTROL_BYTE;
    output_control_offset = SECOND_CONTROL_BYTE;
  } else {
    input_offset = REGION_SIZE;
    output_offset = 0;
    input_control_offset = SECOND_CONTROL_BYTE;
    output_control_offset = FIRST_CONTROL_BYTE;
  }

  const int truncating = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  // The payload carries the user's authenticator: only the user who runs
  // the task (and the VM process, which runs as that user) may read it.
  const mode_t owner_only = 0600;
  bool fresh_file = true;
  int fd;
  if (flags & F_NOCREATE) {
    // Without O_TRUNC an existing image keeps its bytes at this point, but reset() below still
    // zeroes them unless F_NOINIT is given too.
    fd = open(filename, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      fresh_file = false;
    } else {
      fd = open(filename, truncating, owner_only);
      if (fd < 0) {
        set_error(FLOPPY_ERR_CREATE, MSG_CREATE_NOCREATE);
        return;
      }
    }
  } else {
    fd = open(filename, truncating, owner_only);
    if (fd < 0) {
      set_error(FLOPPY_ERR_CREATE, MSG_CREATE);
      return;
    }
  }
  stream = std::make_unique<IMAGE_STREAM>(fd);
  if (use_exceptions) stream->exceptions(std::ios::badbit | std::ios::failbit);

  // A file that was only just created is zeroed even under F_NOINIT.
  if (!(flags & F_NOINIT) || fresh_file) reset();
}

// Defined here, where std::iostream is a complete type; the header only has its forward
// declaration, which unique_ptr could not delete through.
FloppyIO::~FloppyIO() = default;

// The stream is null when the constructor could not open the image, so it is tested first.
bool FloppyIO::stream_good() const { return stream && stream->good(); }

bool FloppyIO::ready() const { return error == 0 && stream_good(); }

void FloppyIO::reset() {
  if (!ready()) {
    set_error(FLOPPY_ERR_NOT_READY, MSG_NOT_READY);
    return;
  }
  // The zeros cover both control bytes as well, so no message is waiting in either direction
  // afterwards and one not yet taken is lost.
  std::vector<char> zeros(image_size, 0);
  stream->seekp(0);
  stream->write(zeros.data(), image_size);
  stream->flush();
}

int FloppyIO::send(const std::string& text) {
  std::vector<char> buffer(output_size, 0);
  if (!ready()) return set_error(FLOPPY_ERR_NOT_READY, MSG_NOT_READY);

  // The region's last byte stays 0, so the message is always terminated.
  const int count = static_cast<int>(std::min<size_t>(text.size(), output_size - 1));
  std::memcpy(buffer.data(), text.data(), count);

  if (!stream_good()) return set_error(FLOPPY_ERR_STREAM, MSG_BAD_SEND);
  stream->seekp(output_offset);
  stream->write(buffer.data(), output_size);
  if (!stream_good()) return set_error(FLOPPY_ERR_STREAM, MSG_BAD_SEND);

  // The seek writes out any pending part of the region first, so the flag reaches the file after
  // the message it announces.
  stream->seekp(output_control_offset);
  stream->put(0x01);
  stream->flush();

  // The peer sets the byte back to 0 when it has taken the message. On a timeout the message and
  // its flag stay in the image.
  if (use_sync) {
    const int waited = wait_for_sync(output_control_offset, 0x00, timeout);
    if (waited < 0) return waited;
  }
  return count;
}

int FloppyIO::receive(std::string& text) {
  if (!ready()) return set_error(FLOPPY_ERR_NOT_READY, MSG_NOT_READY);
  // Without F_SYNCHRONIZED the control byte is not looked at: the region is read as it stands, so
  // an empty or already received message can come back.
  if (use_sync) {
    const int waited = wait_for_sync(input_control_offset, 0x01, timeout);
    if (waited < 0) return waited;
  }
  if (!stream_good()) return set_error(FLOPPY_ERR_STREAM, MSG_BAD_RECEIVE);

  std::vector<char> buffer(input_size, 0);
  stream->seekg(input_offset);
  stream->read(buffer.data(), input_size);
  // The flag is cleared only after the region has been read, because a waiting sender takes the 0
  // as leave to overwrite it.
  stream->seekp(input_control_offset);
  stream->put(0x00);
  stream->flush();

  // The search is bounded by the region, so a peer that left no zero byte yields 14335 characters.
  const size_t length = strnlen(buffer.data(), buffer.size());
  text.assign(buffer.data(), length);
  return static_cast<int>(length);
}

std::string FloppyIO::receive() {
  static std::string last_message;
  // The result code is dropped, so a caller tells a new message from a repeated one by looking at
  // error.
  receive(last_message);
  return last_message;
}

int FloppyIO::wait_for_sync(int offset, char value, int timeout_seconds) {
  const double deadline = clock_->now() + timeout_seconds;
  // With a timeout of 5 and a poll every 0.25 seconds the byte is read about 21 times. With 0 only
  // a match or a bad stream ends the loop.
  while (timeout_seconds == 0 || clock_->now() <= deadline) {
    if (!stream_good()) return set_error(FLOPPY_ERR_STREAM, MSG_BAD_SYNC);
    // Seeking also drops what the buffer read before, so each round fetches the byte from the file
    // again.
    stream->seekg(offset);
    char byte = 0;
    stream->read(&byte, 1);
    if (stream_good() && byte == value) return 0;
    clock_->sleep(SYNC_POLL_SECONDS);
  }
  return set_error(FLOPPY_ERR_TIMEOUT, MSG_TIMEOUT);
}

void FloppyIO::clear_error() {
  error = 0;
  error_text.clear();
  if (stream) stream->clear();
}

int FloppyIO::set_error(int code, const std::string& message) {
  error = code;
  // The newest message comes first: a send() after a timeout gives "Stream is not ready!
  // (Timed-out while waiting for sync!)" and error changes from -2 to -4. Both are stored before
  // the throw, so the channel stays in error after a catch.
  if (error_text.empty()) {
    error_text = message;
  } else {
    error_text = message + " (" + error_text + ")";
  }
  if (use_exceptions) throw FloppyIOException(code, message);
  return code;
}

}  // namespace FloppyIONS
