#pragma once

#include <string>
#include <vector>

namespace chromaloom::testing {

// A fresh directory under the system's temporary directory, removed with everything in it (kept
// when CHROMALOOM_KEEP_TEST_FILES is 1).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory (hidden ones included), sorted.
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

// The names in a directory (hidden ones included), sorted.
std::vector<std::string> names_in(const std::string& directory);

// The whole content of a file, or "<missing>" when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

}  // namespace chromaloom::testing
