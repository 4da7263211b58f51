#pragma once

#include <string>

namespace chromaloom::testing {

// `bytes` as `members` gzip members one after another (as `cat a.gz b.gz` makes).
std::string gzip(const std::string& bytes, int members = 1);

// `bytes` as `streams` bzip2 streams one after another (as parallel compressors make), in blocks
// of `block` times 100 kB.
std::string bzip2(const std::string& bytes, int streams = 1, int block = 9);

}  // namespace chromaloom::testing
