// What the substitute knows about machine settings: the guest OS types, the
// default of every setting, and the machine information that showvminfo
// prints (machine-readable and human forms).
//
// Single-threaded.
#pragma once

#include <string>

#include "tools/vboxmanage/host_personality.h"
#include "tools/vboxmanage/state_store.h"

// The description of a guest OS type ID ("Ubuntu (64-bit)"); nullptr for an
// unknown ID.
const char* ostype_description(const std::string& id);
bool ostype_is_64bit(const std::string& id);

// A setting's value when modifyvm never set it ("memory" -> "128").
std::string setting_default(const std::string& key);
std::string machine_setting(const MACHINE_CONFIG& config, const std::string& key);

// showvminfo --machinereadable, with the keys the release prints
// ("encryption", "platformArchitecture").
std::string machine_readable_info(const STATE_STORE& store, const MACHINE& machine,
                                  const HOST_PERSONALITY& release);
// showvminfo without the flag.
std::string human_info(const STATE_STORE& store, const MACHINE& machine);
// The snapshot tree in machine-readable keys (showvminfo and snapshot list
// --machinereadable).
std::string machine_readable_snapshots(const MACHINE& machine);
