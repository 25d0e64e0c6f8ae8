// MFILE: text gathered in memory, then written and synced in one go.
#include "lib/mfile.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"

namespace {

// Gathers output in a heap block and hands it to a file in one write when flushed. The calls that
// add text all go through append(), which has make_room() size the block and then puts the
// terminator back, so data can be read as a C string between calls. open() only attaches a file,
// so text gathered earlier is kept and goes out at the next flush() or close(). close() gives up
// the block, and a later append or open() allocates another.
constexpr size_t block_size = 65536;
// The largest text one vprintf call may append, terminator included.
constexpr int format_buffer_size = 100000;

}  // namespace

MFILE::MFILE() : data(static_cast<char*>(malloc(block_size))), length(0), file(nullptr) {
  if (!data) {
    fprintf(stderr, "ERROR: malloc() failed in MFILE::MFILE()\n");
    exit(1);
  }
  data[0] = '\0';
}

MFILE::~MFILE() {
  if (file) fclose(file);
  free(data);
}

// Resizes to the exact need, which can also shrink the starting block: 10 bytes added to an empty
// object leave a block of 11. Spare room must therefore never be assumed, and each addition has to
// come through here first.
bool MFILE::make_room(size_t n) {
  size_t needed = static_cast<size_t>(length) + n + 1;
  if (!data) {
    data = static_cast<char*>(malloc(needed > block_size ? needed : block_size));
    if (!data) return false;
    data[length] = '\0';
    return true;
  }
  char* grown = static_cast<char*>(realloc(data, needed));
  // A failed realloc leaves the old block valid, so data is replaced only after this check.
  if (!grown) return false;
  data = grown;
  return true;
}

bool MFILE::append(const char* bytes, size_t n) {
  if (!make_room(n)) return false;
  if (n) std::memcpy(data + length, bytes, n);
  length += static_cast<int>(n);
  data[length] = '\0';
  return true;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
  if (!append(static_cast<const char*>(ptr), size * nitems)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
            length, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
    exit(1);
  }
  return nitems;
}

int MFILE::vprintf(const char* format, va_list args) {
  char* scratch = static_cast<char*>(malloc(format_buffer_size));
  if (!scratch) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length,
            format_buffer_size);
    exit(1);
  }
  int k = vsnprintf(scratch, format_buffer_size, format, args);
  // vsnprintf returns the length the whole text needs without its terminator, so a result of
  // 100000 is already one too many. Formatting into scratch first keeps the held text unchanged on
  // this path.
  if (k < 0 || k >= format_buffer_size) {
    fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    fprintf(stderr, "ERROR: format: %s\n", format);
    fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, format_buffer_size);
    free(scratch);
    return -1;
  }
  // strlen, not k: a %c of 0 in the text must not let the terminator in.
  size_t n = std::strlen(scratch);
  if (!append(scratch, n)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length,
            static_cast<int>(n));
    exit(1);
  }
  free(scratch);
  // Can exceed the bytes appended: "a%cb" with a 0 character returns 3 but appends only "a".
  return k;
}

int MFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int k = vprintf(format, args);
  va_end(args);
  return k;
}

int MFILE::puts(const char* text) {
  size_t n = std::strlen(text);
  if (!append(text, n)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", length,
            static_cast<int>(n));
    exit(1);
  }
  return static_cast<int>(n);
}

int MFILE::_putchar(char c) {
  if (!append(&c, 1)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
    exit(1);
  }
  return c;
}

int MFILE::open(const char* path, const char* mode) {
  file = fopen_retry(path, mode);
  if (!file) return ERR_FOPEN;
  if (!data && !make_room(0)) {
    fprintf(stderr, "ERROR: malloc() failed in MFILE::open()\n");
    exit(1);
  }
  return 0;
}

int MFILE::flush() {
  if (!file) return ERR_FOPEN;
  size_t n = static_cast<size_t>(length);
  size_t written = n ? fwrite(data, 1, n, file) : 0;
  length = 0;
  if (data) data[0] = '\0';
  if (written != n) return ERR_FWRITE;
  // fsync covers only what has left the stdio buffer, so fflush has to come first.
  if (fflush(file) != 0) return ERR_FFLUSH;
  if (fsync(fileno(file)) != 0) return ERR_FSYNC;
  return 0;
}

int MFILE::close() {
  int retval = 0;
  if (file) {
    retval = flush();
    fclose(file);
    file = nullptr;
  }
  free(data);
  data = nullptr;
  length = 0;
  return retval;
}
