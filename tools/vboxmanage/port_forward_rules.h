// NAT port-forwarding rules ("name,tcp,host-ip,host-port,guest-ip,guest-port")
// of modifyvm --natpfN and controlvm natpfN, as the VBoxManage substitute
// reads and applies them.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/command_context.h"

// Adds the rule to adapter nic. EXIT_OK, or the exit status after the
// error was printed.
int add_port_forward(CONTEXT& ctx, MACHINE_CONFIG& config, int nic, const std::string& rule_text,
                     const char* file);
// Removes adapter nic's rule of that name. EXIT_OK, or the exit status
// after the error was printed.
int delete_port_forward(MACHINE_CONFIG& config, int nic, const std::string& name, const char* file);
std::vector<std::string> split_commas(const std::string& text);
// A port number, 0 to 65535.
bool valid_port(const std::string& text);
