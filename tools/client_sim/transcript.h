// The simulator's transcript: one JSON object per line, for tests and for
// people who want to see what passed between the task and the client.
//
// Every line has "t" (seconds since the simulator started, three decimals,
// as the caller gives it) and "event", then the fields of that event. Values are strings, numbers,
// booleans or arrays of strings; objects are never nested, so a reader needs
// no more than a flat JSON parser. Text is written as UTF-8: valid UTF-8
// sequences pass through, control characters and stray bytes of 128 or more
// are written as \u00XX.
//
// Each line is flushed as soon as it is written, so a transcript read while
// the simulator still runs (or after it was killed) ends with a whole line.
//
// Threads: one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

// The fields of one transcript line after "t" and "event", in the order
// they were added.
class JSON_FIELDS {
 public:
  JSON_FIELDS& add(const char* key, std::string_view value);
  JSON_FIELDS& add(const char* key, const char* value) { return add(key, std::string_view(value)); }
  JSON_FIELDS& add(const char* key, const std::string& value) {
    return add(key, std::string_view(value));
  }
  JSON_FIELDS& add(const char* key, long long value);
  JSON_FIELDS& add(const char* key, int value) { return add(key, static_cast<long long>(value)); }
  // Written with up to six decimals; a non-finite value is written as null.
  JSON_FIELDS& add(const char* key, double value);
  JSON_FIELDS& add(const char* key, bool value);
  JSON_FIELDS& add(const char* key, const std::vector<std::string>& values);

  // ",\"key\":value..." for each field, or empty.
  const std::string& text() const { return text_; }

 private:
  void add_key(const char* key);
  std::string text_;
};

class TRANSCRIPT {
 public:
  TRANSCRIPT() = default;
  ~TRANSCRIPT();
  TRANSCRIPT(const TRANSCRIPT&) = delete;
  TRANSCRIPT& operator=(const TRANSCRIPT&) = delete;

  // Starts writing to path (created or truncated), "-" for standard output.
  // Without a successful open every write is dropped. Returns true on
  // success; false with errno set when the file cannot be created.
  bool open(const std::string& path);
  // Writes {"t":<t>,"event":"<event>"<fields>} and a line feed.
  void write(double t, const char* event, const JSON_FIELDS& fields = JSON_FIELDS());

  // Every event written from now on is also given to observer (the text
  // of its fields as the line holds them), with or without a file.
  using OBSERVER = std::function<void(double t, const char* event, const std::string& fields)>;
  void observe(OBSERVER observer) { observer_ = std::move(observer); }

 private:
  OBSERVER observer_;
  FILE* file_ = nullptr;
  bool owns_file_ = false;
};
