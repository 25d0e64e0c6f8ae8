// MD5 digests (RFC 1321) of byte buffers and files, in lowercase hex.
//
// The machine name is derived from the digest of the task's result name,
// and the screenshot dump logs a PNG file's digest.
//
// Threads: reentrant; each call or context is independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The running state of one digest.
struct MD5_CONTEXT {
  uint32_t count[2];         // message length in bits, low word first
  uint32_t state[4];         // chaining words
  unsigned char buffer[64];  // partial block
};

// Starts a digest.
void md5_start(MD5_CONTEXT& context);
// Adds length bytes.
void md5_add(MD5_CONTEXT& context, const void* bytes, size_t length);
// Pads, and writes the 16-byte digest.
void md5_finish(MD5_CONTEXT& context, unsigned char digest[16]);

// The digest of a buffer as 32 lowercase hex characters plus a terminator
// in hex (33 bytes). Returns 0.
int md5_hex(const void* bytes, size_t length, char hex[33]);

// The digest of a buffer as a string of exactly 32 hex characters.
std::string md5_string(const void* bytes, size_t length);
std::string md5_string(const std::string& bytes);

// The digest of the file at path into hex (33 bytes), streamed in 4 KiB
// blocks; byte_count receives the number of bytes read (0 on failure).
// Returns 0, or ERR_FOPEN with "md5_file: can't open <path>" and a perror()
// line on stderr. A read error ends the file like its end.
int md5_file(const char* path, char hex[33], double& byte_count);
