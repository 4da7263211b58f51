/*
 * Makes a fresh, uniquely named scratch directory for a test and deletes it with its contents when
 * the object dies, unless CHROMALOOM_KEEP_TEST_FILES is 1. Free helpers list, read, write and
 * check files in it or anywhere else. Windows has no mkdtemp, so there the constructor keeps
 * trying generated names.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace chromaloom::testing {

#ifdef _WIN32
// (The Windows build's unit tests: no mkdtemp there.)
TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name is taken, so the loop moves on to the next
  // attempt number; other failures throw.
  for (unsigned attempt = 0;; ++attempt) {
    const std::filesystem::path candidate =
        base / ("chromaloom-test-" + std::to_string(rand()) + "-" + std::to_string(attempt));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate.string();
      return;
    }
  }
}
#else
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/chromaloom-test-XXXXXX";
  // mkdtemp fills in the six X's in place, so pattern holds the created path afterwards.
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // CHROMALOOM_KEEP_TEST_FILES=1 keeps every test's files for a look at a failure.
  const char* keep = getenv("CHROMALOOM_KEEP_TEST_FILES");
  // Only the exact value "1" keeps the files; any other value removes them.
  if (keep != nullptr && std::string(keep) == "1") return;
  // Errors are swallowed so the destructor never throws.
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up so that removal works.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::names() const { return names_in(path_); }

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, so two listings of the same directory compare equal whatever order the filesystem
  // returns.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Checked after the write, so a file that could not be opened and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  // A link counts as there, whether or not what it leads to is.
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, ignored).type();
  // A type of none means the status lookup itself failed, which counts as absent.
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace chromaloom::testing
