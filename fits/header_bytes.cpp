#include "fits/header_bytes.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// CFITSIO's unpacker of compress (.Z) and pack files; not in its public header.
extern "C" int zuncompress2mem(char* filename, FILE* indiskfile, char** buffptr,
                               std::size_t* buffsize, void* (*mem_realloc)(void*, std::size_t),
                               std::size_t* filesize, int* status);

namespace chromaloom {

namespace {

// Plain files and gzip alike: zlib reads a file without gzip's magic as it is.
class ZlibBytes : public HeaderBytes {
 public:
  explicit ZlibBytes(gzFile file) : file_(file) {}
  ~ZlibBytes() override { gzclose(file_); }

  bool read_at(long long offset, char* into, std::size_t size) override {
    if (offset < 0 || gzseek(file_, static_cast<z_off_t>(offset), SEEK_SET) != offset) return false;
    while (size > 0) {
      const unsigned part = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
      const int got = gzread(file_, into, part);
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  gzFile file_;
};

// bzip2 streams, one after another, read forward; reading backward starts over.
class Bzip2Bytes : public HeaderBytes {
 public:
  explicit Bzip2Bytes(const std::string& path) : path_(path) {}
  ~Bzip2Bytes() override { close(); }

  bool read_at(long long offset, char* into, std::size_t size) override {
    if (offset < 0) return false;
    if (offset < position_ || file_ == nullptr) {
      close();
      if (!open()) return false;
    }
    std::vector<char> skipped(1 << 16);
    while (position_ < offset) {
      const long long gap = offset - position_;
      const std::size_t part = gap < static_cast<long long>(skipped.size())
                                   ? static_cast<std::size_t>(gap)
                                   : skipped.size();
      if (!read(skipped.data(), part)) return false;
    }
    return read(into, size);
  }

 private:
  bool open() {
    file_ = std::fopen(path_.c_str(), "rb");
    position_ = 0;
    return file_ != nullptr && start_stream(nullptr, 0);
  }

  bool start_stream(void* unused, int unused_size) {
    int error = BZ_OK;
    stream_ = BZ2_bzReadOpen(&error, file_, 0, 0, unused, unused_size);
    return error == BZ_OK;
  }

  void close() {
    int error = BZ_OK;
    if (stream_ != nullptr) BZ2_bzReadClose(&error, stream_);
    stream_ = nullptr;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  // Reads `size` bytes on, into the next stream where one ends (bzip2 -d reads them all).
  bool read(char* into, std::size_t size) {
    while (size > 0) {
      if (stream_ == nullptr) return false;
      int error = BZ_OK;
      const int part = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
      const int got = BZ2_bzRead(&error, stream_, into, part);
      if (error != BZ_OK && error != BZ_STREAM_END) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
      position_ += got;
      if (error == BZ_STREAM_END && !next_stream()) return size == 0;
    }
    return true;
  }

  bool next_stream() {
    void* unused = nullptr;
    int unused_size = 0, error = BZ_OK;
    BZ2_bzReadGetUnused(&error, stream_, &unused, &unused_size);
    std::vector<char> rest(static_cast<const char*>(unused),
                           static_cast<const char*>(unused) + unused_size);
    BZ2_bzReadClose(&error, stream_);
    stream_ = nullptr;
    if (rest.empty()) {
      const int next = std::fgetc(file_);
      if (next == EOF) return false;
      std::ungetc(next, file_);
    }
    return start_stream(rest.empty() ? nullptr : rest.data(), static_cast<int>(rest.size()));
  }

  std::string path_;
  FILE* file_ = nullptr;
  BZFILE* stream_ = nullptr;
  long long position_ = 0;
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

std::unique_ptr<HeaderBytes> unpack_whole(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  std::size_t capacity = 1 << 20, size = 0;
  char* data = static_cast<char*>(std::malloc(capacity));
  int status = 0;
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  if (data != nullptr)
    zuncompress2mem(name.data(), file, &data, &capacity, std::realloc, &size, &status);
  std::fclose(file);
  if (data == nullptr || status != 0) {
    std::free(data);
    return nullptr;
  }
  return std::make_unique<MemoryBytes>(data, size);
}

}  // namespace

std::unique_ptr<HeaderBytes> open_header_bytes(const std::string& path) {
  unsigned char magic[3] = {};
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    const std::size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    if (got == 3 && std::memcmp(magic, "BZh", 3) == 0) return std::make_unique<Bzip2Bytes>(path);
    // compress (LZW), pack, and LZH, which CFITSIO unpacks itself.
    if (got >= 2 && magic[0] == 037 && (magic[1] == 0235 || magic[1] == 036 || magic[1] == 0240)) {
      return unpack_whole(path);
    }
  }
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  return std::make_unique<ZlibBytes>(file);
}

}  // namespace chromaloom
