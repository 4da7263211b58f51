#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fits/decompressor.h"

namespace chromaloom {

// The bytes of a FITS file as CFITSIO parses them: a plain file as it is, a compressed one
// unpacked (gzip and bzip2 through the decompressor CFITSIO's stream of them is read with, and
// files packed with compress or pack through CFITSIO's own unpacker, as CFITSIO reads each).
class HeaderBytes {
 public:
  virtual ~HeaderBytes() = default;
  // Reads exactly `size` bytes from `offset` on; false when the bytes end first or cannot be read.
  // Reading forward is cheap; reading backward may start the unpacking over.
  virtual bool read_at(long long offset, char* into, std::size_t size) = 0;
  // Hands what was inflated so far to the stream next opened on `path` (see hand_to_stream in
  // compressed_stream.h), where there is a decoder to hand over; this object reads no more.
  virtual void hand_to_stream(const std::string& path) { (void)path; }
};

// The open file `fd`, whose first bytes show `compression`; the file is not owned and must stay
// open while the object is used. None where it cannot be read.
std::unique_ptr<HeaderBytes> header_bytes_of(int fd, Compression compression);

}  // namespace chromaloom
