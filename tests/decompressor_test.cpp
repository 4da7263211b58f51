// The gzip and bzip2 decoder the header check and the stream driver share, with whichever gzip
// decoder the build has (ISA-L or zlib; CI builds and runs both): every valid file gives exactly
// its bytes, whatever the header holds, however the members are cut up and however small the
// reads; every damage zlib finds is found, after bytes that are all the file's own.
#include "fits/decompressor.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace chromaloom::testing {
namespace {

// Bytes that deflate to something, neither all alike nor random.
std::string sample_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(i % 97 < 60 ? (state >> 16) % 7 : (state >> 16));
  }
  return bytes;
}

struct HeaderFields {
  bool name = false, comment = false, extra = false, header_crc = false;
};

// One gzip member of `data`, made by zlib at `level`, with the header fields asked for.
std::string gzip_member(const std::string& data, int level, HeaderFields fields = {}) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  char name[] = "plane.fits", comment[] = "a comment";
  unsigned char extra[] = {'A', 'B', 4, 0, 1, 2, 3, 4};
  if (fields.name) header.name = reinterpret_cast<Bytef*>(name);
  if (fields.comment) header.comment = reinterpret_cast<Bytef*>(comment);
  if (fields.extra) {
    header.extra = extra;
    header.extra_len = sizeof extra;
  }
  header.hcrc = fields.header_crc ? 1 : 0;
  deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string bzip2_stream(const std::string& data) {
  std::vector<char> out(data.size() + data.size() / 100 + 600);
  auto size = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 1, 0, 0),
            BZ_OK);
  return std::string(out.data(), size);
}

struct Unpacked {
  std::string bytes;
  Decompressor::Result ending;
};

// Unpacks `file` through the decompressor, asking `piece` bytes at a time.
Unpacked unpack(TempDir& dir, const std::string& file, Compression compression, std::size_t piece) {
  write_file(dir.file("packed"), file);
  const int fd = open(dir.file("packed").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(compression_of_file(fd), compression);
  Unpacked result;
  {
    Decompressor decompressor(fd, compression);
    std::vector<unsigned char> buffer(piece);
    for (;;) {
      std::size_t made = 0;
      result.ending = decompressor.produce(buffer.data(), buffer.size(), made);
      result.bytes.append(reinterpret_cast<char*>(buffer.data()), made);
      if (result.ending != Decompressor::Result::kMore) break;
    }
  }
  close(fd);
  return result;
}

TEST(Decompressor, GivesEveryValidFileExactly) {
  const std::string big = sample_bytes(3 << 20, 1), small = sample_bytes(1000, 2);
  const struct {
    const char* name;
    std::string file, bytes;
    Compression compression;
  } cases[] = {
      {"one member", gzip_member(big, 6), big, Compression::kGzip},
      {"stored blocks", gzip_member(big, 0), big, Compression::kGzip},
      {"best compression", gzip_member(big, 9), big, Compression::kGzip},
      {"every header field", gzip_member(small, 6, {true, true, true, true}), small,
       Compression::kGzip},
      {"three members", gzip_member(small, 1) + gzip_member(big, 6) + gzip_member(small, 9),
       small + big + small, Compression::kGzip},
      {"an empty member first", gzip_member("", 6) + gzip_member(small, 6), small,
       Compression::kGzip},
      {"other bytes after the last member", gzip_member(small, 6) + "not gzip at all", small,
       Compression::kGzip},
      {"bzip2", bzip2_stream(big), big, Compression::kBzip2},
      {"two bzip2 streams", bzip2_stream(small) + bzip2_stream(big), small + big,
       Compression::kBzip2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{48} << 10, std::size_t{4093}}) {
      if (piece < 4096 && c.bytes.size() > 100000) continue;  // small reads of small files
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(piece) + " bytes a read");
      const Unpacked unpacked = unpack(dir, c.file, c.compression, piece);
      EXPECT_EQ(unpacked.ending, Decompressor::Result::kEnd);
      EXPECT_TRUE(unpacked.bytes == c.bytes) << unpacked.bytes.size() << " of " << c.bytes.size();
    }
  }
}

TEST(Decompressor, FindsTheDamageZlibFinds) {
  const std::string data = sample_bytes(200000, 3);
  const std::string member = gzip_member(data, 6);
  const std::string with_header_crc = gzip_member(data, 6, {true, false, false, true});
  const auto changed = [](std::string file, std::size_t at, unsigned char bits) {
    file[at] = static_cast<char>(file[at] ^ bits);
    return file;
  };
  // With a name (10 bytes of header, then "plane.fits" and its 0), the header's CRC-16 is at 21.
  constexpr std::size_t kHeaderCrcAt = 21;
  const struct {
    const char* name;
    std::string file;
    std::string before;  // what the bytes given before the damage are the start of ("": any)
  } cases[] = {
      {"the CRC-32", changed(member, member.size() - 8, 0x01), data},
      {"the size", changed(member, member.size() - 4, 0x01), data},
      {"a reserved header flag", changed(member, 3, 0x20), data},
      {"a reserved flag of the second member", member + changed(member, 3, 0x80), data + data},
      {"the header's check sum", changed(with_header_crc, kHeaderCrcAt, 0x01), data},
      {"the compression method", changed(member, 2, 0x01), data},
      {"a deflate block", changed(member, member.size() / 2, 0xff), ""},
      {"cut in the data", member.substr(0, member.size() / 2), data},
      {"cut in the trailer", member.substr(0, member.size() - 3), data},
      {"cut in the second member's header", member + member.substr(0, 5), data + data},
      {"bzip2 data", changed(bzip2_stream(data), 200, 0x10), ""},
      {"bzip2 cut", bzip2_stream(data).substr(0, 5000), data},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Compression compression = c.file[0] == 'B' ? Compression::kBzip2 : Compression::kGzip;
    const Unpacked unpacked = unpack(dir, c.file, compression, 48 << 10);
    EXPECT_EQ(unpacked.ending, Decompressor::Result::kDamaged);
    // What came before damage outside the deflate data is the file's own.
    if (c.before.empty()) continue;
    ASSERT_LE(unpacked.bytes.size(), c.before.size());
    EXPECT_TRUE(std::equal(unpacked.bytes.begin(), unpacked.bytes.end(), c.before.begin()));
  }
}

}  // namespace
}  // namespace chromaloom::testing
