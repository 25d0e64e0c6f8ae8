// The floppy-image channel between the host and the guest.
//
// A 28672-byte image file, attached to the machine as a floppy disk, carries
// one text message in each direction. Each side writes only its own output
// region and output control byte (0x01 = a message is waiting) and clears
// its input control byte when it has taken a message; the control bytes are
// the only coordination, so a side flushes after writing one. The host side
// is what hyperwarden uses; the guest side (F_CLIENT) is its mirror.
//
// Errors are sticky: after any error ready() is false and send, receive and
// reset fail with -4 until clear_error(). With F_EXCEPT, errors throw
// FloppyIOException instead of returning codes.
//
// Threads: one object is used from one thread. The argument-less receive()
// shares one process-wide buffer and must not be used from two threads.
#pragma once

#include <exception>
#include <iosfwd>
#include <memory>
#include <string>

struct CLOCK;

namespace FloppyIONS {

// Open flags, combined by OR.
constexpr int F_NOINIT = 1;        // do not zero the image after opening
constexpr int F_NOCREATE = 2;      // keep an existing file; create only if missing
constexpr int F_SYNCHRONIZED = 4;  // wait for the peer after send and before receive
constexpr int F_EXCEPT = 8;        // errors throw FloppyIOException
constexpr int F_CLIENT = 16;       // guest side of the layout

// Error codes of the channel.
constexpr int FLOPPY_ERR_STREAM = -1;     // the stream reported a bad state
constexpr int FLOPPY_ERR_TIMEOUT = -2;    // the peer did not answer in time
constexpr int FLOPPY_ERR_CREATE = -3;     // the image could not be opened or created
constexpr int FLOPPY_ERR_NOT_READY = -4;  // the channel is in an error state

// Thrown by a channel opened with F_EXCEPT. what() is the message followed
// by ". Error code = " and the code in decimal.
class FloppyIOException : public std::exception {
 public:
  int code;
  std::string message;

  FloppyIOException(int error_code, const std::string& error_message);
  const char* what() const noexcept override;

 private:
  std::string what_text_;
};

class FloppyIO {
 public:
  // Opens (and normally creates and zero-fills) the image. Failure shows only
  // in the error state (or as a thrown FloppyIOException with F_EXCEPT).
  // `clock` times the waits of F_SYNCHRONIZED; null means the real clock.
  FloppyIO(const char* filename, int flags = 0, CLOCK* clock = nullptr);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // No error recorded and the stream in a good state.
  bool ready() const;

  // Sends one message: the number of characters written into the output
  // region (at most the region size less one; longer texts are cut), or a
  // negative error code.
  int send(const std::string& text);

  // Receives one message into `text`: its length, or a negative error code
  // (then `text` is unchanged).
  int receive(std::string& text);

  // Receives into one process-wide string and returns a copy of it. After a
  // failed receive the string still holds the last message received (empty
  // if there was none). Not for use from two threads at once.
  std::string receive();

  // Fills the whole image with zero bytes (sets -4 when not ready).
  void reset();

  // 0 once the byte at `offset` equals `value`; -1 on a bad stream, -2 when
  // `timeout` seconds passed first. A timeout of 0 waits for ever.
  int wait_for_sync(int offset, char value, int timeout);

  // Error 0, empty error text, stream state cleared.
  void clear_error();

  // Records the error (the text wraps any earlier text in parentheses) and
  // returns the code, or throws it with F_EXCEPT.
  int set_error(int code, const std::string& message);

  // Layout of this side, in bytes from the start of the image.
  int input_offset;
  int input_size;
  int output_offset;
  int output_size;
  int input_control_offset;
  int output_control_offset;
  bool use_sync;
  int timeout;             // seconds, for F_SYNCHRONIZED waits
  int error;               // last error code, 0 = none
  std::string error_text;  // accumulated error messages
  bool use_exceptions;
  std::unique_ptr<std::iostream> stream;
  int image_size;

 private:
  bool stream_good() const;
  CLOCK* clock_;
};

}  // namespace FloppyIONS
