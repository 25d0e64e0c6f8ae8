// A temporary directory for one test: made under /tmp with mkdtemp() and
// removed with everything in it when the object goes away.
//
//   TEMP_DIR dir;
//   dir.write("vbox_job.xml", "<vbox_job>...</vbox_job>\n");
//   parse(dir.file("vbox_job.xml").c_str());
//
// Threads: the test's thread only.
#pragma once

#include <string>

class TEMP_DIR {
 public:
  // Makes /tmp/<prefix>XXXXXX; a failure fails the test (ADD_FAILURE) and
  // leaves path() empty.
  explicit TEMP_DIR(const char* prefix = "hw_test_");
  // Removes the directory recursively (permissions of its contents are
  // restored first, so read-only subdirectories go too).
  ~TEMP_DIR();
  TEMP_DIR(const TEMP_DIR&) = delete;
  TEMP_DIR& operator=(const TEMP_DIR&) = delete;

  // The directory's absolute path, without a trailing '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Writes content to name (created or truncated, subdirectories must
  // exist); a failure fails the test. Returns the file's full path.
  std::string write(const std::string& name, const std::string& content) const;
  // The whole content of name; empty (and a test failure) when unreadable.
  std::string read(const std::string& name) const;
  // Makes the subdirectory name (mode 0755); returns its full path.
  std::string make_subdir(const std::string& name) const;

 private:
  std::string path_;
};
