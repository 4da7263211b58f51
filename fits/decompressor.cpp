/*
 * Recognises gzip, bzip2 and the formats CFITSIO unpacks itself from a file's first bytes, and
 * unpacks gzip members or bzip2 streams one after another. Decompressor reads the file with pread
 * into a fixed input buffer and owns one Codec picked by compression: ISA-L or zlib for gzip,
 * libbz2 for bzip2. produce feeds the buffer to the codec's step. refill reads on from offset_. At
 * each member's end, next_member checks whether the following bytes carry the same magic, and
 * begin_member resets the codec for it.
 */
#include "fits/decompressor.h"

#include "platform/file_io.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#if CHROMALOOM_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace chromaloom {

namespace {

// Size of the input buffer. Each refill reads at most this much, minus the bytes it keeps.
constexpr std::size_t kInputBytes = 32 * 1024;
// gzip's header: magic (2), method, flags; the flags' top three bits are reserved.
constexpr std::size_t kGzipFlagsAt = 3;
constexpr unsigned char kGzipReservedFlags = 0xe0;

}  // namespace

Compression compression_of(const unsigned char* bytes, std::size_t size) {
  // Only the first `size` bytes are looked at. For example, "BZ" with size 2 falls through every
  // test to kNone, since bzip2 needs three bytes.
  if (size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) return Compression::kGzip;
  if (size >= 3 && bytes[0] == 'B' && bytes[1] == 'Z' && bytes[2] == 'h') {
    return Compression::kBzip2;
  }
  if (size >= 2 && bytes[0] == 037 && (bytes[1] == 0235 || bytes[1] == 036 || bytes[1] == 0240)) {
    return Compression::kCfitsioUnpacks;
  }
  return Compression::kNone;
}

Compression compression_of_file(int fd) {
  unsigned char magic[3] = {};
  // A file of one or two bytes is still tested on what was read. An empty file or a failed read
  // gives kNone.
  const std::int64_t got = read_at(fd, magic, sizeof magic, 0);
  return got > 0 ? compression_of(magic, static_cast<std::size_t>(got)) : Compression::kNone;
}

// One member's decoder. step() gives it the input at `in` and room at `out`, and says how much of
// each it took: 1 at the end of a member, 0 to go on, -1 where the data is damaged.
class Decompressor::Codec {
 public:
  virtual ~Codec() = default;
  // Starts a new member; false where the decoder cannot be set up.
  virtual bool begin() = 0;
  virtual int step(unsigned char* in, std::size_t available, unsigned char* out, std::size_t room,
                   std::size_t& used, std::size_t& given) = 0;
};

namespace {

// Each call is bounded by what a 32-bit count holds.
unsigned bounded(std::size_t size) {
  // The cap is well below what an unsigned count holds. A larger buffer is taken over several
  // steps, because produce loops until its room is filled.
  return size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
}

class ZlibGzip : public Decompressor::Codec {
 public:
  ~ZlibGzip() override {
    if (ready_) inflateEnd(&stream_);
  }
  bool begin() override {
    // A codec that is already set up is reset for the next member rather than initialised again.
    if (ready_) return inflateReset(&stream_) == Z_OK;
    stream_ = z_stream{};
    // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper and check its CRC-32 and size.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    return ready_;
  }
  int step(unsigned char* in, std::size_t available, unsigned char* out, std::size_t room,
           std::size_t& used, std::size_t& given) override {
    stream_.next_in = in;
    stream_.avail_in = bounded(available);
    stream_.next_out = out;
    stream_.avail_out = bounded(room);
    const unsigned in_before = stream_.avail_in, out_before = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    used = in_before - stream_.avail_in;
    given = out_before - stream_.avail_out;
    if (result == Z_STREAM_END) return 1;
    // Z_BUF_ERROR after some progress only means a buffer ran dry. With no progress at all, even
    // though produce always offers input and room, the data cannot go on.
    return result == Z_OK || (result == Z_BUF_ERROR && used + given > 0) ? 0 : -1;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

#if CHROMALOOM_ISAL
class IsalGzip : public Decompressor::Codec {
 public:
  bool begin() override {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP;  // parse the header, check the CRC-32 and the size
    return true;
  }
  int step(unsigned char* in, std::size_t available, unsigned char* out, std::size_t room,
           std::size_t& used, std::size_t& given) override {
    state_.next_in = in;
    state_.avail_in = bounded(available);
    state_.next_out = out;
    state_.avail_out = bounded(room);
    const std::uint32_t in_before = state_.avail_in, out_before = state_.avail_out;
    const int result = isal_inflate(&state_);
    used = in_before - state_.avail_in;
    given = out_before - state_.avail_out;
    if (result != ISAL_DECOMP_OK) return -1;
    // At a member's end the input stops right after its trailer.
    if (state_.block_state == ISAL_BLOCK_FINISH) return 1;
    // A step that takes no input and gives no output would loop forever in produce, so it counts
    // as damage.
    return used + given > 0 ? 0 : -1;
  }

 private:
  inflate_state state_{};
};
#endif

class Bzip2 : public Decompressor::Codec {
 public:
  ~Bzip2() override {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  bool begin() override {
    // libbz2 has no reset, so a later member ends the old state and initialises a new one.
    if (ready_) BZ2_bzDecompressEnd(&stream_);
    stream_ = bz_stream{};
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    return ready_;
  }
  int step(unsigned char* in, std::size_t available, unsigned char* out, std::size_t room,
           std::size_t& used, std::size_t& given) override {
    stream_.next_in = reinterpret_cast<char*>(in);
    stream_.avail_in = bounded(available);
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = bounded(room);
    const unsigned in_before = stream_.avail_in, out_before = stream_.avail_out;
    const int result = BZ2_bzDecompress(&stream_);
    used = in_before - stream_.avail_in;
    given = out_before - stream_.avail_out;
    if (result == BZ_STREAM_END) return 1;
    return result == BZ_OK ? 0 : -1;
  }

 private:
  bz_stream stream_{};
  bool ready_ = false;
};

std::unique_ptr<Decompressor::Codec> codec_for(Compression compression) {
  if (compression == Compression::kBzip2) return std::make_unique<Bzip2>();
  // kNone and kCfitsioUnpacks get no codec. begin_member then fails, and every produce returns
  // kDamaged.
  if (compression != Compression::kGzip) return nullptr;
#if CHROMALOOM_ISAL
  return std::make_unique<IsalGzip>();
#else
  return std::make_unique<ZlibGzip>();
#endif
}

}  // namespace

const char* gzip_decoder_name() {
#if CHROMALOOM_ISAL
  return "isa-l";
#else
  return "zlib";
#endif
}

Decompressor::Decompressor(int fd, Compression compression)
    : fd_(fd),
      compression_(compression),
      codec_(codec_for(compression)),
      input_(new unsigned char[kInputBytes]) {
  // When the codec or the gzip header flags fail here, ready_ stays false and the first produce
  // reports kDamaged.
  ready_ = begin_member();
}

Decompressor::~Decompressor() = default;

void Decompressor::restart() {
  offset_ = 0;
  available_ = 0;
  next_ = nullptr;
  finished_ = false;
  ready_ = begin_member();
}

Decompressor::Result Decompressor::produce(unsigned char* out, std::size_t capacity,
                                           std::size_t& made) {
  made = 0;
  // finished_ stays set until restart, so later calls give kEnd with nothing made.
  if (finished_) return Result::kEnd;
  while (made < capacity) {
    if (!ready_) return Result::kDamaged;
    // The buffer is read again only once it is fully used; offset_ carries on where the last read
    // stopped.
    if (available_ == 0 && !refill(0)) return Result::kDamaged;
    // A read at end of file adds nothing while the codec still wants input.
    if (available_ == 0) return Result::kDamaged;  // the file ends inside a member
    std::size_t used = 0, given = 0;
    const int result = codec_->step(next_, available_, out + made, capacity - made, used, given);
    next_ += used;
    available_ -= used;
    made += given;
    if (result < 0) return Result::kDamaged;
    // When the bytes after a member are not another member, or the file ends there, the stream
    // finishes; anything trailing is ignored.
    if (result == 1 && !next_member()) {
      finished_ = true;
      return Result::kEnd;
    }
  }
  return Result::kMore;
}

bool Decompressor::refill(std::size_t keep) {
  // Unread bytes are moved to the front so that a magic or flags test sees them contiguous. For
  // example, with one byte left at the buffer's end and gzip needing two, that byte moves to
  // input_[0] and up to 32767 more are read behind it.
  if (keep > 0 && next_ != input_.get()) std::memmove(input_.get(), next_, keep);
  const std::int64_t got = read_at(fd_, input_.get() + keep, kInputBytes - keep, offset_);
  if (got < 0) return false;
  offset_ += got;
  next_ = input_.get();
  available_ = keep + static_cast<std::size_t>(got);
  return true;
}

bool Decompressor::begin_member() {
  if (codec_ == nullptr || !codec_->begin()) return false;
  if (compression_ != Compression::kGzip) return true;
  // The header's reserved flags must be clear, as zlib requires (ISA-L does not look).
  if (available_ <= kGzipFlagsAt && !refill(available_)) return false;
  // When the file holds four or fewer bytes even after the refill, the flags are not judged here;
  // the codec finds the member cut short.
  return available_ <= kGzipFlagsAt || (next_[kGzipFlagsAt] & kGzipReservedFlags) == 0;
}

bool Decompressor::next_member() {
  const std::size_t magic = compression_ == Compression::kGzip ? 2 : 3;
  // At end of file, refill succeeds without adding bytes. compression_of then sees too few bytes
  // and gives kNone, which ends the stream.
  if (available_ < magic && !refill(available_)) return false;
  if (compression_of(next_, available_) != compression_) return false;
  // A damaged next header still returns true. produce goes on, and its loop reports kDamaged
  // because ready_ is false.
  ready_ = begin_member();
  return true;
}

}  // namespace chromaloom
