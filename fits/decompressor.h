#pragma once

#include <cstddef>
#include <memory>

namespace chromaloom {

// The one decoder of gzip and bzip2 files: the header check reads the bytes CFITSIO will read
// through it, and the stream driver hands CFITSIO those same bytes, so the two agree by
// construction. gzip goes through ISA-L's inflate where the build has it (amd64 and arm64, where
// it has assembly kernels), zlib's elsewhere; both check what zlib checks (the header's reserved
// flags and its check sum, each member's CRC-32 and size) and give the same bytes for a valid
// file. Adding a compression means adding it here and to compression_of, to the route in
// input_source.cpp (which compressions are streamed) and to header_bytes_of in header_bytes.cpp
// (which the header check decodes itself).

enum class Compression {
  kNone,
  kGzip,
  kBzip2,
  // compress (LZW), pack or LZH: only CFITSIO's own unpacker reads these, whole, into memory.
  kCfitsioUnpacks,
};

// The compression a file's first bytes show (gzip's magic, bzip2's "BZh", or the magic of one of
// the formats CFITSIO unpacks itself).
Compression compression_of(const unsigned char* bytes, std::size_t size);
// The same for an open file, from its first bytes (kNone where they cannot be read).
Compression compression_of_file(int fd);

// Which gzip decoder this build has: "isa-l" or "zlib".
const char* gzip_decoder_name();

// Unpacks a file of one or more gzip members, or one or more bzip2 streams, from its first byte,
// reading it with pread (the descriptor is not owned and its offset is not used). Anything after
// the last member that is not another member is ignored, as gzip and bzip2 ignore it.
class Decompressor {
 public:
  enum class Result { kMore, kEnd, kDamaged };

  Decompressor(int fd, Compression compression);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Back to the file's first byte.
  void restart();

  // Fills `out` with up to `capacity` bytes; `made` says how many. kEnd once the last member has
  // ended (`made` may still be more than 0 then); kDamaged where the file cannot go on (damaged,
  // or cut inside a member), after the bytes before the damage that the decoder gave.
  Result produce(unsigned char* out, std::size_t capacity, std::size_t& made);

  class Codec;  // one member's decoder (see decompressor.cpp)

 private:
  // Reads more of the file after the `keep` bytes still unread. False on a read error.
  bool refill(std::size_t keep);
  // After a member ends: whether another follows (and the decoder is ready for it).
  bool next_member();
  // Starts a member's decoding; false where its header is already seen to be damaged.
  bool begin_member();

  int fd_;
  Compression compression_;
  std::unique_ptr<Codec> codec_;
  std::unique_ptr<unsigned char[]> input_;
  unsigned char* next_ = nullptr;  // the first input byte not yet given to the decoder
  std::size_t available_ = 0;
  long long offset_ = 0;  // where the next input read starts
  bool ready_ = false, finished_ = false;
};

}  // namespace chromaloom
