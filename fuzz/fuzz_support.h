// Small helpers shared by the fuzz targets: the fuzzer's bytes as a
// NUL-terminated text, as a read-only FILE, or as a file in a private
// working directory, and a check that fails the run loudly.
//
// Each target runs in one process on one thread; nothing here is shared
// between threads.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/error_codes.h"

// Aborts when cond is false, so that libFuzzer records the input as a
// crash. The message goes to the sanitizers' report stream, which stays
// open when the runner closes the target's own output (-close_fd_mask).
#define FUZZ_CHECK(cond)                                       \
  do {                                                         \
    if (!(cond)) fuzz_check_failed(__FILE__, __LINE__, #cond); \
  } while (0)

[[noreturn]] inline void fuzz_check_failed(const char* file, int line, const char* condition) {
  char message[512];
  snprintf(message, sizeof message, "fuzz check failed at %s:%d: %s", file, line, condition);
  __sanitizer_report_error_summary(message);
  abort();
}

// The bytes as a string (embedded NULs kept; c_str() is terminated).
inline std::string fuzz_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The bytes as a FILE open for reading, as a file on disk reads: fgetc,
// fgets and fseek behave as they do on the real file. Close with fclose().
// A zero-length input gets a one-byte buffer holding nothing readable.
inline FILE* fuzz_file(const std::string& bytes) {
  static char empty = 0;
  if (bytes.empty()) {
    FILE* f = fmemopen(&empty, 1, "r");
    if (f) fgetc(f);  // step past the one byte so the stream is at its end
    return f;
  }
  return fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
}

// Makes a fresh private directory the working directory, once per process,
// for targets whose readers take fixed file names.
inline void fuzz_enter_private_directory() {
  static bool entered = false;
  if (entered) return;
  // Under $TMPDIR when set, so that the runner script can remove it.
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/hw-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
    perror("fuzz working directory");
    abort();
  }
  entered = true;
}

// Writes bytes to path (replacing it).
inline void fuzz_write_file(const char* path, const std::string& bytes) {
  FILE* f = fopen(path, "wb");
  FUZZ_CHECK(f != nullptr);
  if (!bytes.empty()) FUZZ_CHECK(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  FUZZ_CHECK(fclose(f) == 0);
}

// Runs record.parse_open_file() on the bytes as an open file and checks
// that the result is one a document parser may give: 0, or ERR_XML_SYNTAX
// for anything that is not a complete document.
template <typename RECORD>
int fuzz_parse_document(const uint8_t* data, size_t size, RECORD& record) {
  const std::string bytes = fuzz_text(data, size);
  FILE* f = fuzz_file(bytes);
  FUZZ_CHECK(f != nullptr);
  const int result = record.parse_open_file(f);
  fclose(f);
  // ERR_INVALID_PARAM: a job file read whole and refused.
  FUZZ_CHECK(result == 0 || result == ERR_XML_SYNTAX || result == ERR_INVALID_PARAM);
  return result;
}
