// The QEMU engine's monitor link: QMP (QEMU's JSON machine protocol) on a
// connected socket, and the small JSON reader it needs.
//
// QEMU sends one JSON object per line: a greeting, then answers to the
// commands ("return" or "error", carrying the command's "id") and, at any
// time, events ("event"). QMP_CLIENT sends one command at a time, waits for
// the answer with that id and hands every event it meets on the way to the
// event handler, so no event is lost while a command waits.
//
// Single-threaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct JSON_MEMBER;

// A parsed JSON value.
struct JSON_VALUE {
  enum class KIND { NONE, NULL_VALUE, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
  KIND kind = KIND::NONE;
  bool boolean = false;
  double number = 0;
  std::string text;                  // STRING
  std::vector<JSON_VALUE> items;     // ARRAY
  std::vector<JSON_MEMBER> members;  // OBJECT, in the order given

  // The member named key of an object; nullptr when absent or not an object.
  const JSON_VALUE* get(const std::string& key) const;
  // The text of the string member key; "" when absent or not a string.
  std::string string_at(const std::string& key) const;
};

struct JSON_MEMBER {
  std::string name;
  JSON_VALUE value;
};

// Parses one whole JSON text (blanks around it allowed). False, with value
// unspecified, for anything else.
bool parse_json(const std::string& text, JSON_VALUE& value);
// text as a JSON string in double quotes; bytes are kept (QEMU reads UTF-8),
// control characters, '"' and '\' escaped.
std::string json_quote(const std::string& text);

class QMP_CLIENT {
 public:
  using EVENT_HANDLER = std::function<void(const std::string& name, const JSON_VALUE& data)>;

  // Takes ownership of fd, a socket connected to QEMU's monitor.
  explicit QMP_CLIENT(int fd);
  ~QMP_CLIENT();
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  int fd() const { return fd_; }
  void set_event_handler(EVENT_HANDLER handler) { on_event_ = std::move(handler); }

  // Reads QEMU's greeting and leaves capabilities negotiation mode. False
  // with the reason in error.
  bool handshake(double timeout, std::string& error);
  // Runs one command; arguments is a JSON object text or empty. True when
  // QEMU returned; result (may be nullptr) holds the "return" value. False
  // with QEMU's error text (its "desc"), or why there was no answer, in
  // error.
  bool execute(const std::string& command, const std::string& arguments, JSON_VALUE* result,
               std::string& error, double timeout = 15);
  // Reads what the socket holds now and hands events to the handler; call
  // when poll() finds the descriptor readable. False once QEMU closed it.
  bool read_available();
  bool closed() const { return closed_; }

 private:
  // One read into the buffer, waiting up to timeout_ms; false at end of file
  // or on an error, and when nothing came in time (timed_out set).
  bool fill(int timeout_ms, bool& timed_out);
  // Takes one complete message off the buffer; false when none is whole.
  bool next_message(JSON_VALUE& message);
  void dispatch_event(const JSON_VALUE& message);

  int fd_;
  bool closed_ = false;
  std::string buffer_;
  long next_id_ = 1;
  EVENT_HANDLER on_event_;
};
