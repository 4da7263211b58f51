#include "fits/header_bytes.h"

#include "platform/descriptors.h"
#include "platform/file_io.h"

#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fits/compressed_stream.h"
#include "fits/decompressor.h"

// CFITSIO's unpacker of compress (.Z) and pack files; not in its public header.
extern "C" int zuncompress2mem(char* filename, FILE* indiskfile, char** buffptr,
                               std::size_t* buffsize, void* (*mem_realloc)(void*, std::size_t),
                               std::size_t* filesize, int* status);

namespace chromaloom {

namespace {

// A plain file, read where asked.
class PlainBytes : public HeaderBytes {
 public:
  explicit PlainBytes(int fd) : fd_(fd) {}

  bool read_at(long long offset, char* into, std::size_t size) override {
    if (offset < 0) return false;
    while (size > 0) {
      const std::int64_t got = chromaloom::read_at(fd_, into, size, static_cast<std::uint64_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
      offset += got;
    }
    return true;
  }

 private:
  int fd_;
};

// A gzip or bzip2 file, through the decompressor the stream driver uses: read forward (the bytes
// skipped are unpacked and dropped); reading backward starts the unpacking over. The blocks read
// are kept (up to kMostKeptBytes) for the stream that may take the decoder over.
class UnpackedBytes : public HeaderBytes {
 public:
  UnpackedBytes(int fd, Compression compression)
      : fd_(fd), compression_(compression), decompressor_(new Decompressor(fd, compression)) {}

  bool read_at(long long offset, char* into, std::size_t size) override {
    if (offset < 0 || decompressor_ == nullptr) return false;
    if (offset < position_) {
      decompressor_->restart();
      position_ = 0;
      ended_ = false;
    }
    std::vector<unsigned char> skipped;
    while (position_ < offset) {
      if (skipped.empty()) skipped.resize(1 << 16);
      const long long gap = offset - position_;
      const std::size_t part = gap < static_cast<long long>(skipped.size())
                                   ? static_cast<std::size_t>(gap)
                                   : skipped.size();
      if (!read(skipped.data(), part)) return false;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(into);
    if (!read(bytes, size)) return false;
    if (kept_bytes_ + size <= kMostKeptBytes && blocks_.count(offset) == 0) {
      blocks_.emplace(offset, std::vector<unsigned char>(bytes, bytes + size));
      kept_bytes_ += size;
    }
    return true;
  }

  void hand_to_stream(const std::string& path) override {
    if (decompressor_ == nullptr || ended_) return;
    InflatedStart start;
    // The decoder reads the descriptor it was made with: the stream keeps a duplicate of it open.
    start.fd = duplicate_descriptor(fd_);
    if (start.fd < 0) return;  // the stream then inflates the file again from its start
    start.compression = compression_;
    start.decoder = std::move(decompressor_);
    start.position = position_;
    start.blocks = std::move(blocks_);
    chromaloom::hand_to_stream(path, std::move(start));
  }

 private:
  static constexpr std::size_t kMostKeptBytes = 1 << 20;

  // Exactly `size` bytes on, or false.
  bool read(unsigned char* into, std::size_t size) {
    while (size > 0) {
      if (ended_) return false;
      std::size_t made = 0;
      const Decompressor::Result result = decompressor_->produce(into, size, made);
      into += made;
      size -= made;
      position_ += static_cast<long long>(made);
      if (result == Decompressor::Result::kDamaged) {
        ended_ = true;
        return false;
      }
      if (result == Decompressor::Result::kEnd) ended_ = true;
    }
    return true;
  }

  int fd_;
  Compression compression_;
  std::unique_ptr<Decompressor> decompressor_;
  long long position_ = 0;
  bool ended_ = false;
  std::map<long long, std::vector<unsigned char>> blocks_;
  std::size_t kept_bytes_ = 0;
};

// A file unpacked whole into memory.
class MemoryBytes : public HeaderBytes {
 public:
  MemoryBytes(char* data, std::size_t size) : data_(data), size_(size) {}
  ~MemoryBytes() override { std::free(data_); }

  bool read_at(long long offset, char* into, std::size_t size) override {
    if (offset < 0 || static_cast<unsigned long long>(offset) > size_ ||
        size > size_ - static_cast<std::size_t>(offset)) {
      return false;
    }
    std::memcpy(into, data_ + offset, size);
    return true;
  }

 private:
  char* data_;
  std::size_t size_;
};

std::unique_ptr<HeaderBytes> unpack_whole(int fd) {
  const int own = duplicate_descriptor(fd);
  FILE* file = own >= 0 ? fdopen(own, "rb") : nullptr;
  if (file == nullptr) {
    if (own >= 0) close(own);
    return nullptr;
  }
  std::size_t capacity = 1 << 20, size = 0;
  char* data = static_cast<char*>(std::malloc(capacity));
  int status = 0;
  char name[] = "";  // named only in CFITSIO's reports, which the guard does not pass on
  if (std::fseek(file, 0, SEEK_SET) != 0) status = READ_ERROR;
  if (data != nullptr && status == 0)
    zuncompress2mem(name, file, &data, &capacity, std::realloc, &size, &status);
  std::fclose(file);
  if (data == nullptr || status != 0) {
    std::free(data);
    return nullptr;
  }
  return std::make_unique<MemoryBytes>(data, size);
}

}  // namespace

std::unique_ptr<HeaderBytes> header_bytes_of(int fd, Compression compression) {
  if (fd < 0) return nullptr;
  switch (compression) {
    case Compression::kNone:
      return std::make_unique<PlainBytes>(fd);
    case Compression::kGzip:
    case Compression::kBzip2:
      return std::make_unique<UnpackedBytes>(fd, compression);
    case Compression::kCfitsioUnpacks:
      return unpack_whole(fd);
  }
  return nullptr;
}

}  // namespace chromaloom
