#include "tests/support/reference_read.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "fits/black_level.h"
#include "tests/support/reference_rule.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {

namespace {

struct Plane {
  fitsfile* file = nullptr;
  double black = 0;
  int axis_count = 0;
  LONGLONG axes[2] = {1, 1};
  bool floating = false;
  bool quantised = false;  // floating-point tiles
  // Scaled here, as CFITSIO scales on x86-64 (a multiply, then an add, each rounded), from the
  // stored numbers: the same values on every machine. Quantised float tiles are scaled inside
  // CFITSIO, tile by tile, and left to it.
  bool scale_here = false;
  int bitpix = 0;
  double bscale = 1, bzero = 0;
  std::vector<double> row;  // the row this plane gives now
};

double scaled(const Plane& plane, double stored, LONGLONG stored64) {
  if (plane.bitpix == LONGLONG_IMG && plane.bscale == 1 && plane.bzero == 9223372036854775808.0) {
    return static_cast<double>(static_cast<ULONGLONG>(stored64) ^ 0x8000000000000000ULL);
  }
  if (plane.bitpix == LONGLONG_IMG) stored = static_cast<double>(stored64);
  if (plane.bscale == 1 && plane.bzero == 0) return stored;
  volatile double product = stored * plane.bscale;
  volatile double sum = product + plane.bzero;
  return sum;
}

void read_card(fitsfile* file, const char* keyword, char (&value)[FLEN_VALUE], int& status) {
  char card[FLEN_CARD] = {}, comment[FLEN_COMMENT] = {};
  value[0] = '\0';
  ffgcrd(file, keyword, card, &status);
  ffpsvc(card, value, comment, &status);
}

}  // namespace

namespace {

ReferenceRun read_in_this_process(const std::array<std::string, 3>& names,
                                  const std::array<double, 3>& ratios) {
  ReferenceRun run;
  Plane planes[3];
  int status = 0;
  for (int c = 0; c < 3; ++c) ffopen(&planes[c].file, names[c].c_str(), READONLY, &status);
  for (Plane& plane : planes) {
    char value[FLEN_VALUE];
    read_card(plane.file, "CBLACK", value, status);
    if (status == 0) plane.black = parse_black_level(value);
    read_card(plane.file, "CWHITE", value, status);
  }
  for (Plane& plane : planes) {
    ffgidm(plane.file, &plane.axis_count, &status);
    ffgiszll(plane.file, 2, plane.axes, &status);
  }
  if (status != 0) {
    run.status = status & 0xff;
    for (Plane& plane : planes) {
      int ignored = 0;
      if (plane.file != nullptr) ffclos(plane.file, &ignored);
    }
    return run;
  }
  const long width = static_cast<long>(planes[0].axes[0]);
  const long height = static_cast<long>(planes[0].axes[1]);
  for (const Plane& plane : planes) {
    if (plane.axis_count > 2 || plane.axes[0] != width || plane.axes[1] != height) {
      run.geometry_refused = true;
    }
  }
  if (run.geometry_refused) {
    run.status = 255;
    for (Plane& plane : planes) {
      int ignored = 0;
      ffclos(plane.file, &ignored);
    }
    return run;
  }
  for (Plane& plane : planes) {
    int own = 0;
    ffgidt(plane.file, &plane.bitpix, &own);
    plane.floating = plane.bitpix < 0;
    const bool tiled = fits_is_compressed_image(plane.file, &own) != 0;
    plane.quantised = tiled && plane.floating;
    if (plane.axis_count > 0 && !plane.quantised) {
      int absent = 0;
      ffgky(plane.file, TDOUBLE, "BSCALE", &plane.bscale, nullptr, &absent);
      if (absent != 0) plane.bscale = 1;
      absent = 0;
      ffgky(plane.file, TDOUBLE, "BZERO", &plane.bzero, nullptr, &absent);
      if (absent != 0) plane.bzero = 0;
      plane.scale_here = ffpscl(plane.file, 1.0, 0.0, &own) == 0;
    }
    plane.row.assign(static_cast<std::size_t>(width), 0.0);
  }

  run.rows = true;
  run.width = width;
  run.height = height;
  run.samples.reserve(static_cast<std::size_t>(width * height * 3));
  std::vector<double> buffer(static_cast<std::size_t>(width));
  std::vector<LONGLONG> stored64(static_cast<std::size_t>(width));
  for (long r = 0; r < height; ++r) {
    for (Plane& plane : planes) {
      if (status != 0) continue;  // inert: the plane keeps the row it had
      long first[2] = {1, r + 1};
      if (plane.quantised) {
        // Null pixels given as NaN, not through null flags: CFITSIO 4.2's flags of quantised tiles
        // are wrong where a read spans a tile stored without quantising (it keeps the flags of the
        // tile before it), and a tile so stored crashes a later read of its flags from the tile
        // cache. (An uncompressed plane's NaN pixels are NaN as they are.)
        double not_a_number = std::numeric_limits<double>::quiet_NaN();
        ffgpxv(plane.file, TDOUBLE, first, width, &not_a_number, buffer.data(), nullptr, &status);
      } else if (plane.bitpix == LONGLONG_IMG && plane.scale_here) {
        ffgpxv(plane.file, TLONGLONG, first, width, nullptr, stored64.data(), nullptr, &status);
      } else {
        ffgpxv(plane.file, TDOUBLE, first, width, nullptr, buffer.data(), nullptr, &status);
      }
      if (status == 0 && plane.scale_here) {
        for (long i = 0; i < width; ++i) buffer[i] = scaled(plane, buffer[i], stored64[i]);
      }
      if (status == 0) {
        plane.row = buffer;
      } else {
        plane.row.assign(static_cast<std::size_t>(width), 0.0);
      }
    }
    for (long i = 0; i < width; ++i) {
      for (int c = 0; c < 3; ++c) {
        run.samples.push_back(reference_sample(planes[c].row[i], planes[c].black, ratios[c]));
      }
    }
  }
  for (Plane& plane : planes) ffclos(plane.file, &status);
  run.status = status & 0xff;
  return run;
}

void write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool read_all(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// CFITSIO reads damaged files here too, and may crash or run away on them: the reading is done in
// a child process with a time and memory limit, and a child that does not finish fails the test.
ReferenceRun reference_run(const std::array<std::string, 3>& names,
                           const std::array<double, 3>& ratios) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(channel[0]);
    alarm(60);
#ifndef CHROMALOOM_SANITIZED  // AddressSanitizer reserves terabytes of address space
    const rlimit memory = {4ULL << 30, 4ULL << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    const ReferenceRun run = read_in_this_process(names, ratios);
    const long header[6] = {run.status, run.rows,   run.geometry_refused,
                            run.width,  run.height, static_cast<long>(run.samples.size())};
    write_all(channel[1], header, sizeof header);
    write_all(channel[1], run.samples.data(), run.samples.size() * sizeof run.samples[0]);
    _exit(0);
  }
  close(channel[1]);
  ReferenceRun run;
  long header[6] = {};
  bool complete = read_all(channel[0], header, sizeof header);
  if (complete) {
    run.samples.resize(static_cast<std::size_t>(header[5]));
    complete = read_all(channel[0], run.samples.data(), run.samples.size() * sizeof run.samples[0]);
  }
  close(channel[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    throw std::runtime_error("the reference read of " + names[0] + " did not finish");
  }
  run.status = static_cast<int>(header[0]);
  run.rows = header[1] != 0;
  run.geometry_refused = header[2] != 0;
  run.width = header[3];
  run.height = header[4];
  return run;
}

void expect_tiff_as_the_reference(const std::string& path, const ReferenceRun& expected) {
  const TiffImage image = read_tiff(path);
  ASSERT_TRUE(image.rows_readable) << path;
  ASSERT_EQ(image.width, static_cast<std::uint32_t>(expected.width));
  ASSERT_EQ(image.height, static_cast<std::uint32_t>(expected.height));
  ASSERT_EQ(image.samples.size(), expected.samples.size());
  int differences = 0;
  for (std::size_t i = 0; i < expected.samples.size(); ++i) {
    if (image.samples[i] == expected.samples[i]) continue;
    if (++differences <= 5) {
      const std::size_t pixel = i / 3;
      ADD_FAILURE() << "row " << pixel / image.width << " column " << pixel % image.width
                    << " channel " << i % 3 << ": " << image.samples[i] << ", expected "
                    << expected.samples[i];
    }
  }
  EXPECT_EQ(differences, 0) << "samples differ from a row-by-row read as doubles";
}

}  // namespace chromaloom::testing
