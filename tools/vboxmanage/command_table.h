// The command table of the VBoxManage substitute: what each sub-command is
// called, which handler runs it and its usage text.
//
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/command_context.h"

// Runs the sub-command ctx.command; returns the process exit status.
int dispatch_command(CONTEXT& ctx);
// True when a sub-command of this name exists (aliases included); sets the
// canonical name.
bool find_command(const std::string& name, std::string& canonical);
// The fault-matching action of a command line: "pause" for controlvm,
// "take" for snapshot, "hostinfo" for list, ...
std::string command_action(const std::string& command, const std::vector<std::string>& args);
// The usage synopsis of one sub-command, or of all when name is empty.
std::string usage_text(const std::string& name);

// Handlers, one per sub-command (the command files).
int cmd_createvm(CONTEXT& ctx);
int cmd_registervm(CONTEXT& ctx);
int cmd_unregistervm(CONTEXT& ctx);
int cmd_modifyvm(CONTEXT& ctx);
int cmd_showvminfo(CONTEXT& ctx);
int cmd_discardstate(CONTEXT& ctx);
int cmd_storagectl(CONTEXT& ctx);
int cmd_storageattach(CONTEXT& ctx);
int cmd_closemedium(CONTEXT& ctx);
int cmd_showhdinfo(CONTEXT& ctx);
int cmd_sharedfolder(CONTEXT& ctx);
int cmd_bandwidthctl(CONTEXT& ctx);
int cmd_startvm(CONTEXT& ctx);
int cmd_controlvm(CONTEXT& ctx);
int cmd_snapshot(CONTEXT& ctx);
int cmd_debugvm(CONTEXT& ctx);
int cmd_list(CONTEXT& ctx);
int cmd_version(CONTEXT& ctx);
int cmd_help(CONTEXT& ctx);
