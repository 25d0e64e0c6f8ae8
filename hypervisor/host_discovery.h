// Finding the VirtualBox installation and the places it uses: the search
// path to VBoxManage, the VirtualBox user home, the version, and the
// scratch directory. The VBOX_VM operations built on these live in
// host_discovery.cpp too; these are the plain functions the task driver
// and the tests call directly.
//
// Threads: main thread only (they read and write the environment).
#pragma once

#include <string>

#include "hypervisor/vboxmanage_runner.h"
#include "lib/clock.h"

struct TASK_INIT_DATA;

// The search path with the directory of an installed VBoxManage in front:
// "/usr/bin/:" when /usr/bin has one (this wins), else "/usr/local/bin/:"
// when /usr/local/bin has one, else the old path unchanged.
std::string search_path_for_vboxmanage(const std::string& old_path, bool in_usr_local_bin,
                                       bool in_usr_bin);

// VirtualBox's own user home on Linux when VBOX_USER_HOME is not set:
// HOME + "/.config/VirtualBox", or the legacy HOME + "/.VirtualBox" when
// that folder exists. The service's log (VBoxSVC.log) is there.
std::string default_vbox_user_home(const std::string& home, bool legacy_folder_exists);

// True when init_data's project directory is an absolute path: the only
// kind the folders placed beside it (scratch, VirtualBox's home under the
// sandbox) are derived from.
bool project_dir_is_usable(const TASK_INIT_DATA& init_data);

// The scratch directory of init_data: its project directory followed by
// "/scratch". False, with path empty, when the project directory is empty
// or relative.
bool scratch_directory_of(const TASK_INIT_DATA& init_data, std::string& path);

// Runs "VBoxManage -q --version " and reads the version from its output
// (three numbers, or "Unknown", and the banner the driver logs). Returns 0,
// or the command's code with both strings unchanged.
int query_vbox_version(std::string& version, std::string& banner,
                       COMMAND_RUNNER& runner = real_command_runner(), CLOCK& clock = real_clock());
