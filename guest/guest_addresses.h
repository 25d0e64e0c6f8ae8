// Tells the client where the guest can be reached: the web application on
// its forwarded host port and the VM's remote desktop. The client shows
// them to the user.
//
// Threading: main thread only.
#pragma once

#include <string>

class VBOX_BASE;

// "http://localhost:<pf_host_port>", or empty when pf_host_port is 0.
std::string web_application_url(int pf_host_port);
// "localhost:<port>", or empty when port is 0.
std::string remote_desktop_address(int port);

// When pf_host_port is set and the slot directory holds no "graphics_app"
// (the project's own graphics program, which takes precedence), logs
// "Detected: Web Application Enabled (<url>)" and passes the URL to the
// client.
void report_web_application(const VBOX_BASE& vm);

// When remote_desktop_port is set, logs "Detected: Remote Desktop Enabled
// (<address>)" and passes the address to the client.
void report_remote_desktop(const VBOX_BASE& vm);
