// The guest OS type ids of VirtualBox 6.1 to 7.2, grouped by family.
#include "task/vbox_os_types.h"

#include <algorithm>

// Keeps one fixed list of guest OS type ids and answers whether a given string is in it. The
// lookup has no copy of its own: it asks the list function for the shared vector and searches
// that, so an id added to the list is accepted by the check at once. Nothing changes the vector
// after it is built, so calls need no order and no lock.
const std::vector<std::string>& known_vbox_os_types() {
  // Built on the first call; C++ makes other threads that arrive during that initialisation wait
  // until it is complete. Later calls reuse the same vector.
  static const std::vector<std::string> types = {
      // Other and DOS-like systems
      "Other", "Other_64", "DOS", "Netware", "L4", "QNX", "JRockitVE", "VBoxBS_64",
      // Windows
      "Windows31", "Windows95", "Windows98", "WindowsMe", "WindowsNT3x", "WindowsNT4",
      "Windows2000", "WindowsXP", "WindowsXP_64", "Windows2003", "Windows2003_64", "WindowsVista",
      "WindowsVista_64", "Windows2008", "Windows2008_64", "Windows7", "Windows7_64", "Windows8",
      "Windows8_64", "Windows81", "Windows81_64", "Windows2012_64", "Windows10", "Windows10_64",
      "Windows2016_64", "Windows2019_64", "Windows11_64", "Windows2022_64", "WindowsNT",
      "WindowsNT_64",
      // Linux
      "Linux", "Linux_64", "Linux22", "Linux24", "Linux24_64", "Linux26", "Linux26_64", "ArchLinux",
      "ArchLinux_64", "Debian", "Debian_64", "Debian31", "Debian4", "Debian4_64", "Debian5",
      "Debian5_64", "Debian6", "Debian6_64", "Debian7", "Debian7_64", "Debian8", "Debian8_64",
      "Debian9", "Debian9_64", "Debian10", "Debian10_64", "Debian11", "Debian11_64", "Debian12",
      "Debian12_64", "Fedora", "Fedora_64", "Gentoo", "Gentoo_64", "Mandriva", "Mandriva_64",
      "Oracle", "Oracle_64", "Oracle7_64", "Oracle8_64", "Oracle9_64", "RedHat", "RedHat_64",
      "RedHat3", "RedHat3_64", "RedHat4", "RedHat4_64", "RedHat5", "RedHat5_64", "RedHat6",
      "RedHat6_64", "RedHat7_64", "RedHat8_64", "RedHat9_64", "OpenSUSE", "OpenSUSE_64",
      "OpenSUSE_Leap_64", "OpenSUSE_Tumbleweed", "OpenSUSE_Tumbleweed_64", "SUSE_LE", "SUSE_LE_64",
      "Turbolinux", "Turbolinux_64", "Ubuntu", "Ubuntu_64", "Ubuntu10_LTS", "Ubuntu10_LTS_64",
      "Ubuntu10", "Ubuntu10_64", "Ubuntu11", "Ubuntu11_64", "Ubuntu12_LTS", "Ubuntu12_LTS_64",
      "Ubuntu12", "Ubuntu12_64", "Ubuntu13", "Ubuntu13_64", "Ubuntu14_LTS", "Ubuntu14_LTS_64",
      "Ubuntu14", "Ubuntu14_64", "Ubuntu15", "Ubuntu15_64", "Ubuntu16_LTS", "Ubuntu16_LTS_64",
      "Ubuntu16", "Ubuntu16_64", "Ubuntu17", "Ubuntu17_64", "Ubuntu18_LTS", "Ubuntu18_LTS_64",
      "Ubuntu19", "Ubuntu19_64", "Ubuntu20_LTS_64", "Ubuntu21_64", "Ubuntu22_LTS_64", "Ubuntu23_64",
      "Ubuntu24_LTS_64", "Lubuntu", "Lubuntu_64", "Xubuntu", "Xubuntu_64",
      // Unix and others
      "Solaris", "Solaris_64", "OpenSolaris", "OpenSolaris_64", "Solaris11_64", "FreeBSD",
      "FreeBSD_64", "OpenBSD", "OpenBSD_64", "NetBSD", "NetBSD_64", "OS2Warp3", "OS2Warp4",
      "OS2Warp45", "OS2eCS", "OS2ArcaOS", "OS21x", "OS2", "MacOS", "MacOS_64", "MacOS106",
      "MacOS106_64", "MacOS107_64", "MacOS108_64", "MacOS109_64", "MacOS1010_64", "MacOS1011_64",
      "MacOS1012_64", "MacOS1013_64"};
  return types;
}

// The match is exact and case-sensitive, with no trimming and no fallback between 32-bit and
// 64-bit names: "Windows11_64" is found, while "Windows11" and "windows11_64" are not.
bool is_known_vbox_os_type(const std::string& id) {
  const std::vector<std::string>& types = known_vbox_os_types();
  // A linear scan that stops at the first match, so the family grouping needs no sorted order; a
  // binary search would.
  return std::find(types.begin(), types.end(), id) != types.end();
}
