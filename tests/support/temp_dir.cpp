// TEMP_DIR: a test's own directory under /tmp, removed at the end.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

// Creates a uniquely named directory whose path the other methods prefix to the names they are
// given, and deletes the whole tree at destruction. Problems are reported as nonfatal GoogleTest
// failures, so the test runs on; if creation fails, path_ stays empty and the destructor does
// nothing.
TEMP_DIR::TEMP_DIR(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << pattern << ") failed";
    return;
  }
  path_ = name.data();
}

TEMP_DIR::~TEMP_DIR() {
  if (path_.empty()) return;
  namespace fs = std::filesystem;
  // The error_code overloads keep filesystem errors from being thrown out of the destructor.
  std::error_code ec;
  // A test may have made a directory unreadable or unwritable; give every
  // directory back its permissions so that removal can descend into it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links; without the symlink test, permissions outside the tree could
    // change.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TEMP_DIR::file(const std::string& name) const { return path_ + "/" + name; }

std::string TEMP_DIR::write(const std::string& name, const std::string& content) const {
  std::string full = file(name);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes, so write errors that appear only then are caught by the check below.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << full;
  return full;
}

std::string TEMP_DIR::read(const std::string& name) const {
  std::string full = file(name);
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << full;
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TEMP_DIR::make_subdir(const std::string& name) const {
  std::string full = file(name);
  if (mkdir(full.c_str(), 0755) != 0) ADD_FAILURE() << "mkdir " << full << " failed";
  return full;
}
