#include "tests/support/packing.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>

namespace chromaloom::testing {

// `bytes` as `members` gzip members one after another (as `cat a.gz b.gz` makes).
std::string gzip(const std::string& bytes, int members) {
  std::string packed;
  const std::size_t part = bytes.size() / static_cast<std::size_t>(members) + 1;
  for (std::size_t at = 0; at < bytes.size(); at += part) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    const std::size_t size = std::min(part, bytes.size() - at);
    std::string out(deflateBound(&z, size), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    packed += out;
  }
  return packed;
}

// `bytes` as `streams` bzip2 streams one after another (as parallel compressors make), in blocks
// of `block` times 100 kB.
std::string bzip2(const std::string& bytes, int streams, int block) {
  std::string packed;
  const std::size_t part = bytes.size() / static_cast<std::size_t>(streams) + 1;
  for (std::size_t at = 0; at < bytes.size(); at += part) {
    const std::size_t size = std::min(part, bytes.size() - at);
    unsigned int out_size = static_cast<unsigned int>(size + size / 100 + 600);
    std::string out(out_size, '\0');
    BZ2_bzBuffToBuffCompress(&out[0], &out_size, const_cast<char*>(bytes.data() + at),
                             static_cast<unsigned int>(size), block, 0, 0);
    out.resize(out_size);
    packed += out;
  }
  return packed;
}

}  // namespace chromaloom::testing
