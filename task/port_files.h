// The two port files of the slot directory, vbox_webapi.xml and
// vbox_remote_desktop.xml, tell other local tools on which host ports the
// guest's web application and the VM's remote desktop can be reached. They
// are written once per slot, by the first checkpoint, with whatever ports
// are known then (0 included), and never updated or read by hyperwarden.
//
// Threading: main thread only.
#pragma once

inline constexpr const char* WEBAPI_PORT_FILENAME = "vbox_webapi.xml";
inline constexpr const char* REMOTE_DESKTOP_PORT_FILENAME = "vbox_remote_desktop.xml";

// Creates each of the two files that does not exist yet, with the given
// port; an existing file is left as it is. Failures are not reported: a file
// that cannot be created is simply missing.
void write_port_files(int webapi_port, int remote_desktop_port);
