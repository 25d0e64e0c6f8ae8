// Base64 encoding (RFC 4648, standard alphabet, '=' padding, no line
// breaks), used to dump a screenshot into the task log.
//
// Threads: reentrant.
#pragma once

#include <cstddef>
#include <string>

// The Base64 text of length bytes; empty for an empty input.
std::string base64_encode(const void* bytes, size_t length);
std::string base64_encode(const std::string& bytes);
