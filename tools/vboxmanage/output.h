// Output shapes of the VBoxManage substitute: the error blocks, result-code
// symbols, machine-readable quoting, progress lines and time stamps that the
// real tool prints, so that callers parse the substitute exactly as they
// would parse VirtualBox.
//
// Errors go to standard error with "VBoxManage: error: " on every line;
// normal results go to standard output. Single-threaded.
#pragma once

#include <string>

// Exit statuses of the real tool.
constexpr int EXIT_OK = 0;
constexpr int EXIT_API_FAILURE = 1;
constexpr int EXIT_SYNTAX = 2;

// Result codes the substitute reports.
constexpr unsigned VBOX_E_OBJECT_NOT_FOUND = 0x80BB0001;
constexpr unsigned VBOX_E_INVALID_VM_STATE = 0x80BB0002;
constexpr unsigned VBOX_E_FILE_ERROR = 0x80BB0004;
constexpr unsigned VBOX_E_IPRT_ERROR = 0x80BB0005;
constexpr unsigned VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007;
constexpr unsigned VBOX_E_OBJECT_IN_USE = 0x80BB000C;
constexpr unsigned NS_ERROR_FAILURE = 0x80004005;
constexpr unsigned NS_ERROR_INVALID_ARG = 0x80070057;
constexpr unsigned E_ACCESSDENIED = 0x80070005;
constexpr unsigned E_OUTOFMEMORY = 0x8007000E;
constexpr unsigned NS_ERROR_FACTORY_NOT_REGISTERED = 0x80040154;
constexpr unsigned NS_ERROR_NO_INTERFACE = 0x80004002;
constexpr unsigned CO_E_SERVER_EXEC_FAILURE = 0x80080005;
constexpr unsigned RPC_S_SERVER_UNAVAILABLE = 0x800706BA;

// The symbol VBoxManage prints for a code on Linux (Windows-only codes keep
// their Windows names); "" for a code without a known symbol.
std::string code_symbol(unsigned code);

// Parses a code given as hexadecimal ("0x80BB0007"), decimal or symbol
// ("VBOX_E_INVALID_OBJECT_STATE", "RPC_S_SERVER_UNAVAILABLE"). Returns false
// for text that is none of these.
bool parse_code(const std::string& text, unsigned& code);

// Writes text to standard error with "VBoxManage: error: " before every line.
void print_error(const std::string& text);
// Same with "VBoxManage: warning: ".
void print_warning(const std::string& text);

// Where an API error happened, for the Details and Context lines.
struct ERROR_ORIGIN {
  const char* component;  // "MachineWrap"; nullptr for no component/interface
  const char* interface;  // "IMachine"
  const char* context;    // the failing call as source text; nullptr for none
  const char* file;       // "VBoxManageModifyVM.cpp"
  int line;
  bool callee;  // "callee nsISupports" (errors from progress objects have none)
};

// The three-line COM error block: message, Details, Context.
void print_api_error(const std::string& message, unsigned code, const ERROR_ORIGIN& origin);

// The short block for results without rich error information:
// "Code SYMBOL (0x...) - description (extended info not available)".
void print_plain_code_error(unsigned code, const std::string& description, const char* context,
                            const char* file, int line);

// "0%...10%...100%" on standard error, as the real tool's progress objects.
void print_progress();
// A progress line that stops at percent, then the failing code's symbol.
void print_failed_progress(int percent, unsigned code);

// A machine-readable value: in double quotes, with '"' and '\' escaped.
std::string mr_quote(const std::string& value);

// Seconds since the epoch as "2021-10-24T04:18:22.167000000Z" (UTC).
std::string iso_time(double seconds);
// Seconds since the epoch, with sub-second resolution.
double wall_now();
// A monotonic clock in seconds.
double mono_now();

// Localised messages: when enabled (7.x does) and the caller's locale asks
// for Russian, the human-readable texts the table knows come out in
// Russian, as VirtualBox 7 prints them. The language is the message
// locale's (LC_ALL, LC_MESSAGES, LANG); when that is C, which names no
// language, the first other category that names one (LC_CTYPE, ...).
// Codes, symbols and machine-readable output never change.
void enable_translation(bool on);
std::string tr(const std::string& english);
// True when the character-type locale is plain C or POSIX (or none is
// set), not C.UTF-8 or a named one.
bool plain_c_locale();

// Writes all of text to fd (retrying short writes); false on failure.
bool write_all(int fd, const std::string& text);
// Reads a whole file; false when it cannot be opened.
bool read_file(const std::string& path, std::string& content);
// Writes a whole file through a temporary file and a rename, so readers
// never see a part of it. False on failure.
bool write_file_atomic(const std::string& path, const std::string& content);
// Appends text to a file (created with mode 0644) in one write.
bool append_file(const std::string& path, const std::string& text);
