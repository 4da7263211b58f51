// The faces each system implements on its own side (platform/): positioned reads and writes past
// 4 GiB (a 32-bit offset would wrap), at the end of a file, and numbers read as C reads them in the
// "C" locale, every form strtod knows, whatever locale the process has selected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/c_number.h"
#include "platform/file_io.h"
#include "tests/support/temp_dir.h"

namespace chromaloom {
namespace {

TEST(FileIo, ReadsAndWritesAtOffsetsPastFourGibibytes) {
  testing::TempDir dir;
  const std::string path = dir.file("sparse");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::uint64_t far = (std::uint64_t{5} << 30) + 3;  // 5 GiB and 3 bytes
  // The descriptor's own position stays where it was, for a reader in sequence after.
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  ASSERT_EQ(write_at(fd, "near", 4, 10), 4);
  ASSERT_EQ(write_at(fd, "far!", 4, far), 4);
  char got[5] = {};
  EXPECT_EQ(read_at(fd, got, 4, far), 4);
  EXPECT_STREQ(got, "far!");
  EXPECT_EQ(read_at(fd, got, 4, 10), 4);
  EXPECT_STREQ(got, "near");
  EXPECT_EQ(read_at(fd, got, 4, far + 4), 0);  // the end of the file
  EXPECT_EQ(read_at(fd, got, 4, far + 2), 2);  // what is left before it
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  close(fd);
  EXPECT_EQ(read_at(fd, got, 4, 0), -1);       // a closed descriptor
}

TEST(CNumber, ReadsEveryFormAsCDoesInAnyLocale) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {{"1.3", 1.3},         {"  2.5e-3", 2.5e-3}, {"+7", 7.0},
                        {"0x1.8p-2", 0.375},  {".5", 0.5},          {"3.14abc", 3.14},
                        {"1,5", 1.0},         {"abc", 0.0},         {"1e400", HUGE_VAL},
                        {"4.9406564584124654e-324", 4.9406564584124654e-324}};
  // A locale whose decimal point is a comma, where the machine has one.
  const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr ||
                     std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const double value = parse_c_double(c.text);
    EXPECT_EQ(std::memcmp(&value, &c.value, sizeof value), 0) << value;
  }
  EXPECT_TRUE(std::isinf(parse_c_double("-INF")) && parse_c_double("-INF") < 0);
  EXPECT_TRUE(std::isnan(parse_c_double("nan")));
  EXPECT_TRUE(std::signbit(parse_c_double("-0")));
  std::setlocale(LC_ALL, "C");
  if (!comma) GTEST_LOG_(INFO) << "no locale with a decimal comma here: the C locale only";
}

}  // namespace
}  // namespace chromaloom
