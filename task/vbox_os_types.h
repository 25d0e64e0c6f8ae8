// The guest OS type ids VirtualBox knows (`VBoxManage list ostypes`, the
// values of `createvm --ostype`), for checking a job's os_name before
// VirtualBox refuses it at machine creation.
//
// Threads: any; constant data.
#pragma once

#include <string>
#include <vector>

// The ids known to the VirtualBox releases hyperwarden supports (6.1 to
// 7.2), each spelt exactly as VirtualBox compares it.
const std::vector<std::string>& known_vbox_os_types();

// Whether id is one of them.
bool is_known_vbox_os_type(const std::string& id);
