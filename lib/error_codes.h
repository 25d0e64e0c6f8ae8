// The program's error codes and their texts.
//
// Every fallible operation returns an int: 0 for success, otherwise one of
// the negative codes below. The values also reach the QUARN client as a
// task's final status, so they are part of that protocol and never change.
// error_text() knows the codes below, the rest of the -100..-240 range the
// client shares with us, and the HTTP statuses 404..504.
//
// Threads: the constants are free to use anywhere; see error_text() for its
// one shared buffer.
#pragma once

inline constexpr int ERR_MALLOC = -101;         // heap allocation failed
inline constexpr int ERR_WRITE = -103;          // message not handed to the client
inline constexpr int ERR_FWRITE = -105;         // short write to a file
inline constexpr int ERR_FOPEN = -108;          // a file could not be opened
inline constexpr int ERR_UNLINK = -110;         // a file could not be deleted
inline constexpr int ERR_XML_SYNTAX = -112;     // unexpected XML tag or syntax
inline constexpr int ERR_NULL_POINTER = -116;   // unexpected null pointer
inline constexpr int ERR_OPEN = -121;           // open() of a lock file failed
inline constexpr int ERR_SHMGET = -144;         // shared-memory segment not found
inline constexpr int ERR_SHMAT = -146;          // shared-memory segment not attached
inline constexpr int ERR_FORK = -147;           // a child process was not started
inline constexpr int ERR_EXEC = -148;           // exec or VM control failed; also the
                                                // status for unusable hardware
                                                // virtualisation
inline constexpr int ERR_NOT_EXITED = -149;     // a process (VM) is still running
inline constexpr int ERR_SOCKET = -153;         // socket() failed
inline constexpr int ERR_FCNTL = -154;          // fcntl() failed (also: lock refused)
inline constexpr int ERR_NOT_FOUND = -161;      // file or value not found
inline constexpr int ERR_KILL = -164;           // kill() failed
inline constexpr int ERR_INVALID_PARAM = -178;  // invalid parameter
inline constexpr int ERR_SIGNAL_OP = -179;      // signal set-up failed
inline constexpr int ERR_BIND = -180;           // bind() failed
inline constexpr int ERR_TIMEOUT = -182;        // a wait timed out
inline constexpr int ERR_MKDIR = -192;          // mkdir() failed
inline constexpr int ERR_FFLUSH = -216;         // fflush() failed
inline constexpr int ERR_FSYNC = -217;          // fsync() failed

// The text for a code: a constant text for every code in the table, else
// "Error <code>" formatted into one static buffer that the next call for an
// unknown code overwrites (so not safe from two threads at once for such
// codes; use the text before the next call). Never returns null.
const char* error_text(int code);
