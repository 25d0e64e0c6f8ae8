// QMP link of the QEMU engine (see qmp_client.h).
#include "tools/vboxmanage/qmp_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/command_log.h"
#include "tools/vboxmanage/output.h"

namespace {

// A recursive-descent reader over one text; nesting is bounded so that a
// hostile or broken text cannot exhaust the stack.
class JSON_READER {
 public:
  // Only a reference is kept, so the text must outlive the reader.
  explicit JSON_READER(const std::string& text) : text_(text) {}

  // Blanks may follow the value but nothing else: "{} x" is refused.
  bool read_document(JSON_VALUE& value) {
    if (!read_value(value, 0)) return false;
    skip_blanks();
    return at_ == text_.size();
  }

 private:
  static constexpr int max_depth = 64;

  void skip_blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }
  // Blanks before c are skipped even when c is not there, so a failed call may still move at_, but
  // only over blanks.
  bool take(char c) {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Nothing is checked after the word: in "truex" the word matches and the stray x fails at
  // whatever is expected next.
  bool take_word(const char* word) {
    size_t n = std::strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }

  // The lead byte tells the length and each further byte carries six bits: 0x20ac becomes e2 82
  // ac.
  static void append_utf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  // at_ moves even when a digit is bad, so a caller that wants to go on must put it back itself.
  bool read_hex4(unsigned long& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return false;
      code = code * 16 + static_cast<unsigned long>(digit);
    }
    return true;
  }

  bool read_string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      // JSON wants control characters escaped. The cast matters where char is signed: UTF-8 bytes
      // from 0x80 up would be negative and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned long code = 0;
          if (!read_hex4(code)) return false;
          // Characters above 0xffff come as two escapes, a high and a low half. d83d and de00 give
          // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
          if (code >= 0xd800 && code < 0xdc00 && text_.compare(at_, 2, "\\u") == 0) {
            size_t keep = at_;
            at_ += 2;
            unsigned long low = 0;
            if (read_hex4(low) && low >= 0xdc00 && low < 0xe000) {
              code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            } else {
              // The second escape is not a low half, so it is left for the loop to read as a
              // character of its own.
              at_ = keep;
            }
          }
          append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool read_number(JSON_VALUE& value) {
    // strtod needs a terminated text, which c_str() provides, and end tells how much of it was the
    // number.
    const char* start = text_.c_str() + at_;
    char* end = nullptr;
    value.number = std::strtod(start, &end);
    if (end == start) return false;
    at_ += static_cast<size_t>(end - start);
    value.kind = JSON_VALUE::KIND::NUMBER;
    return true;
  }

  bool read_value(JSON_VALUE& value, int depth) {
    // The outermost value has depth 0, so a value inside 64 containers is still read and one
    // inside 65 fails the whole text.
    if (depth > max_depth) return false;
    // Callers use one JSON_VALUE for message after message; without the reset, members of the last
    // one would remain.
    value = JSON_VALUE();
    skip_blanks();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind = JSON_VALUE::KIND::OBJECT;
      // The empty object is handled first because the loop needs a member on each pass. That also
      // refuses a comma before the closing brace; arrays work the same way.
      if (take('}')) return true;
      do {
        JSON_MEMBER member;
        skip_blanks();
        if (!read_string(member.name) || !take(':') || !read_value(member.value, depth + 1))
          return false;
        value.members.push_back(std::move(member));
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++at_;
      value.kind = JSON_VALUE::KIND::ARRAY;
      if (take(']')) return true;
      do {
        JSON_VALUE item;
        if (!read_value(item, depth + 1)) return false;
        value.items.push_back(std::move(item));
      } while (take(','));
      return take(']');
    }
    if (c == '"') {
      value.kind = JSON_VALUE::KIND::STRING;
      return read_string(value.text);
    }
    if (take_word("true") || take_word("false")) {
      value.kind = JSON_VALUE::KIND::BOOLEAN;
      // c is still the first character of the word, which tells true from false.
      value.boolean = c == 't';
      return true;
    }
    if (take_word("null")) {
      value.kind = JSON_VALUE::KIND::NULL_VALUE;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number(value);
    return false;
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

const JSON_VALUE* JSON_VALUE::get(const std::string& key) const {
  if (kind != KIND::OBJECT) return nullptr;
  // When a name occurs twice the first one counts. The pointer leads into this value and ends with
  // it or with its next change.
  for (const JSON_MEMBER& member : members) {
    if (member.name == key) return &member.value;
  }
  return nullptr;
}

std::string JSON_VALUE::string_at(const std::string& key) const {
  const JSON_VALUE* member = get(key);
  // A missing member, one of another kind and an empty string all give "".
  return member && member->kind == KIND::STRING ? member->text : "";
}

bool parse_json(const std::string& text, JSON_VALUE& value) {
  return JSON_READER(text).read_document(value);
}

std::string json_quote(const std::string& text) { return json_string(text, false); }

QMP_CLIENT::QMP_CLIENT(int fd) : fd_(fd) {}

QMP_CLIENT::~QMP_CLIENT() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits for input and does one read into buffer_. True means go on, though perhaps without new
// bytes after an interruption. False means either that the time ran out, with timed_out set, or
// that the link is closed, with closed_ set for good.
bool QMP_CLIENT::fill(int timeout_ms, bool& timed_out) {
  timed_out = false;
  if (closed_) return false;
  struct pollfd p = {fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0 && errno == EINTR) return true;
  if (ready == 0) {
    timed_out = true;
    return false;
  }
  char chunk[8192];
  ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // Zero bytes is QEMU closing its end. Messages already in buffer_ can still be taken after that.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool QMP_CLIENT::next_message(JSON_VALUE& message) {
  for (;;) {
    // QMP messages are one per line. A partial line stays in buffer_ until a later fill brings its
    // newline, and one fill may bring several messages.
    size_t end = buffer_.find('\n');
    if (end == std::string::npos) return false;
    std::string line = buffer_.substr(0, end);
    // The line is removed before it is parsed, so a broken one cannot be met again.
    buffer_.erase(0, end + 1);
    // A line that is not JSON (there should be none) is skipped.
    if (line.find_first_not_of(" \t\r") != std::string::npos && parse_json(line, message))
      return true;
  }
}

void QMP_CLIENT::dispatch_event(const JSON_VALUE& message) {
  if (!on_event_) return;
  // An event without data hands the handler this empty value, on which get() finds nothing, so the
  // handler needs no null check.
  static const JSON_VALUE none;
  const JSON_VALUE* data = message.get("data");
  on_event_(message.string_at("event"), data ? *data : none);
}

bool QMP_CLIENT::read_available() {
  bool timed_out = false;
  // One read without waiting; what does not fit the chunk stays in the socket and makes it
  // readable again at the next poll.
  bool open = fill(0, timed_out);
  JSON_VALUE message;
  while (next_message(message)) {
    // No command is waiting here, so an answer can only belong to one that was given up, and it is
    // dropped.
    if (message.get("event")) dispatch_event(message);
  }
  // Having nothing to read is no failure. On a closed link, the events that came before the end
  // were dispatched above.
  return open || timed_out;
}

bool QMP_CLIENT::handshake(double timeout, std::string& error) {
  double deadline = mono_now() + timeout;
  JSON_VALUE message;
  for (;;) {
    // Buffered lines are tried before each wait, since the greeting may have come together with
    // other text.
    if (next_message(message)) {
      if (message.get("QMP")) break;
      continue;
    }
    // Less than one millisecond left rounds down to 0 and counts as time out.
    int left = static_cast<int>((deadline - mono_now()) * 1000);
    bool timed_out = false;
    if (left <= 0 || (!fill(left, timed_out) && !timed_out) || timed_out) {
      error = closed_ ? "QEMU closed its monitor before greeting"
                      : "QEMU's monitor did not greet in time";
      return false;
    }
  }
  // QEMU takes no other command until this one has ended the negotiation. It gets the full timeout
  // again, so the handshake can last up to twice that.
  return execute("qmp_capabilities", "", nullptr, error, timeout);
}

bool QMP_CLIENT::execute(const std::string& command, const std::string& arguments,
                         JSON_VALUE* result, std::string& error, double timeout) {
  error.clear();
  if (closed_) {
    error = "QEMU's monitor is closed";
    return false;
  }
  // QEMU repeats the id in its answer. A new one per request lets the loop below tell this answer
  // from a late one to an earlier command.
  long id = next_id_++;
  std::string request = "{\"execute\":" + json_quote(command);
  // The arguments go in as they are and must already be a JSON object; without any, the request is
  // for example {"execute":"stop","id":7}.
  if (!arguments.empty()) request += ",\"arguments\":" + arguments;
  request += ",\"id\":" + std::to_string(id) + "}\n";
  if (!write_all(fd_, request)) {
    error = std::string("cannot write to QEMU's monitor (") + std::strerror(errno) + ")";
    return false;
  }
  double deadline = mono_now() + timeout;
  JSON_VALUE message;
  for (;;) {
    while (next_message(message)) {
      // Events may arrive ahead of the answer, so the handler runs inside this call and may change
      // the engine's state before execute returns.
      if (message.get("event")) {
        dispatch_event(message);
        continue;
      }
      const JSON_VALUE* answer_id = message.get("id");
      if (!answer_id || answer_id->kind != JSON_VALUE::KIND::NUMBER ||
          answer_id->number != static_cast<double>(id)) {
        continue;  // the late answer to a command that timed out
      }
      if (const JSON_VALUE* failure = message.get("error")) {
        error = failure->string_at("desc");
        // A refusal without a description still gives a text, so error is not empty when the
        // result is false.
        if (error.empty()) error = "QEMU refused '" + command + "'";
        return false;
      }
      // result is written only on success, and holds an empty value if the answer has no "return".
      if (result) {
        const JSON_VALUE* value = message.get("return");
        *result = value ? *value : JSON_VALUE();
      }
      return true;
    }
    int left = static_cast<int>((deadline - mono_now()) * 1000);
    bool timed_out = left <= 0;
    // After an interrupted wait fill returns true and the loop goes round with the time that is
    // left, so the deadline holds for the whole command, not for each wait.
    if (timed_out || (!fill(left, timed_out) && (closed_ || timed_out))) {
      error = closed_ ? "QEMU closed its monitor" : "QEMU did not answer '" + command + "' in time";
      return false;
    }
  }
}
