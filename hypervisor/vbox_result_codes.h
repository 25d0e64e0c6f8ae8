// VirtualBox's result codes by name, for the log: a task that finishes with
// a status VirtualBox gave shows a large negative number (0x80BB0005 is
// -2135228411 as a signed 32-bit status), which is read far more easily in
// hexadecimal with the symbol VBoxManage prints in its "Details: code" line.
//
// Threads: any; no shared state.
#pragma once

#include <cstdint>
#include <string>

// The VirtualBox result codes hyperwarden gives a meaning, as the signed
// statuses the operations return. The table of names in
// vbox_result_codes.cpp uses these for their codes.
//
// VBOX_E_INVALID_OBJECT_STATE: another session holds the machine's lock.
inline constexpr int VBOX_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
// CO_E_SERVER_EXEC_FAILURE: the service cannot be started (Windows).
inline constexpr int VBOX_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
// NS_ERROR_FACTORY_NOT_REGISTERED: the service cannot be reached, on Linux.
inline constexpr int VBOX_SERVICE_NOT_REGISTERED = static_cast<int>(0x80040154u);
// RPC_S_SERVER_UNAVAILABLE: the service went away during the command.
inline constexpr int VBOX_SERVICE_UNAVAILABLE = static_cast<int>(0x800706BAu);

// The symbol of a VirtualBox or COM result code (VBOX_E_..., NS_ERROR_...,
// E_ACCESSDENIED); null when it is not one known here.
const char* vbox_result_name(uint32_t code);

// True when a finish status is a VirtualBox (COM) failure code rather than
// a status of the guest or one of hyperwarden's own negative codes: its
// 32-bit value has the failure bit set and a facility beyond the small
// negative numbers.
bool is_vbox_result_code(int status);

// "0x80BB0005 VBOX_E_IPRT_ERROR" for a status that is a VirtualBox code
// (just "0x80004FFF" when its name is unknown); "" otherwise.
std::string describe_vbox_result(int status);
