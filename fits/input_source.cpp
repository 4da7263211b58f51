#include "fits/input_source.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/inherited_descriptors.h"
#include "fits/compressed_stream.h"
#include "fits/held_input.h"
#include "platform/descriptors.h"

namespace chromaloom {

namespace {

// CFITSIO's drivers by what they read, as registered in its driver table.
bool reads_disk_file(const std::string& url_type) {
  for (const char* type : {"file://", "compress://", "compressmem://", "compressfile://",
                           "irafmem://", "rawfile://"}) {
    if (url_type == type) return true;
  }
  return false;
}

// CFITSIO's drivers that fetch a file over the network while opening it.
bool reaches_the_network(const std::string& url_type) {
  for (const char* scheme : {"root", "http", "https", "ftp", "ftps", "gsiftp"}) {
    const std::size_t length = std::strlen(scheme);
    if (url_type.compare(0, length, scheme) == 0 &&
        (url_type.compare(length, 3, "://") == 0 || url_type.compare(length, 4, "file") == 0 ||
         url_type.compare(length, 3, "mem") == 0 || url_type.compare(length, 8, "compress") == 0)) {
      return true;
    }
  }
  return false;
}

bool reads_standard_input(const std::string& url_type) {
  return url_type == "stdin://" || url_type == "stdinfile://" || url_type == "stream://";
}

// Home directories looked up before the run was confined (see look_up_homes), by user name:
// empty for a user without one.
std::map<std::string, std::string>& homes_looked_up() {
  static std::map<std::string, std::string> homes;
  return homes;
}

// The home directory of `user`, from the table where it was looked up ahead; false for none.
bool home_of(const std::string& user, std::string& home) {
  const auto known = homes_looked_up().find(user);
  if (known != homes_looked_up().end()) {
    home = known->second;
    return !home.empty();
  }
  return home_folder_of(user, home);
}

// CFITSIO opens disk files with ~ and ~user standing for home directories. Returns false for a
// user without one.
bool expand_home(std::string& path) {
  if (path.empty() || path[0] != '~') return true;
  const std::size_t slash = path.find('/');
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (slash == 1) {
    // Without HOME, CFITSIO keeps the name as it is.
    if (const char* home = std::getenv("HOME")) path = home + rest;
    return true;
  }
  // "~user/..." and "~" alone (the user named "") are looked up.
  std::string home;
  if (!home_of(path.substr(1, slash == std::string::npos ? slash : slash - 1), home)) return false;
  path = home + rest;
  return true;
}

bool can_open(const std::string& path) {
  // A pipe or a FIFO is never opened to look: an open waits for a writer, and a reader come and
  // gone ends the writer's stream. It is there, and it is opened once, to be read.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return true;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// When a disk file does not exist, CFITSIO tries these compressed neighbours, in this order.
std::string with_compressed_fallback(const std::string& path) {
  if (can_open(path)) return path;
  for (const char* suffix : {".gz", ".bz2", ".Z", ".z", ".zip", "-z", "-gz"}) {
    if (can_open(path + suffix)) return path + suffix;
  }
  return path;
}

std::string without_prefix(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return text.compare(0, length, prefix) == 0 ? text.substr(length) : text;
}

}  // namespace

InputSource::OpenedFile::~OpenedFile() { close(fd); }

InputSource parse_input(const char* name) {
  // Every part CFITSIO parses out is at most as long as the name, or one of its own defaults.
  const std::size_t size = std::strlen(name) + FLEN_FILENAME;
  std::vector<char> url(name, name + std::strlen(name) + 1);
  std::vector<std::vector<char>> parts(9, std::vector<char>(size, '\0'));
  enum { kUrlType, kInFile, kOutFile, kExtSpec, kRowFilter, kBinSpec, kColSpec, kPixFilter };
  int status = 0;
  ffpmrk();  // a name CFITSIO cannot parse is reported when CFITSIO opens it, not here
  ffifile2(url.data(), parts[kUrlType].data(), parts[kInFile].data(), parts[kOutFile].data(),
           parts[kExtSpec].data(), parts[kRowFilter].data(), parts[kBinSpec].data(),
           parts[kColSpec].data(), parts[kPixFilter].data(), parts[8].data(), &status);
  ffcmrk();
  InputSource source;
  source.cfitsio_name = name;
  if (status != 0) return source;

  const std::string url_type = parts[kUrlType].data();
  std::string in_file = parts[kInFile].data();
  const std::string in_file_as_typed = in_file;
  source.extension_spec = parts[kExtSpec].data();
  source.has_filter = parts[kRowFilter][0] != '\0' || parts[kBinSpec][0] != '\0' ||
                      parts[kColSpec][0] != '\0';

  source.has_row_filter = parts[kRowFilter][0] != '\0';
  const std::string pixel_filter = parts[kPixFilter].data();
  // "pix", an optional type letter, then "1" for the one HDU only.
  std::size_t after_type = 3;
  if (pixel_filter.size() > after_type && std::strchr("bBiIjJrRdD", pixel_filter[after_type])) {
    ++after_type;
  }
  source.has_pixel_filter = !pixel_filter.empty();
  const bool one_hdu_filter =
      pixel_filter.size() > after_type && pixel_filter[after_type] == '1';
  source.copies_every_hdu = parts[kColSpec][0] != '\0' ||
                            (parts[kRowFilter][0] != '\0' && parts[kBinSpec][0] == '\0') ||
                            (!pixel_filter.empty() && !one_hdu_filter);

  const std::string out_file = parts[kOutFile].data();
  if (!out_file.empty() && out_file.compare(0, 4, "mem:") != 0) {
    source.copy_file = without_prefix(without_prefix(out_file, "!"), "file://");
  }

  // Our own drivers read names we make; a typed name that selects one gets CFITSIO's answer to a
  // driver it does not know, whatever was registered by an earlier plane.
  if (url_type == kStreamDriverPrefix) {
    source.origin = InputSource::Origin::kOwnDriver;
    return source;
  }
  if (reads_standard_input(url_type)) {
    source.origin = InputSource::Origin::kStandardInput;
    return source;
  }
  if (!reads_disk_file(url_type)) {
    source.origin = InputSource::Origin::kElsewhere;
    source.network = reaches_the_network(url_type);
    return source;
  }
  source.origin = InputSource::Origin::kDiskFile;
  // A name whose file CFITSIO would read whole into memory if compressed, and that asks for
  // nothing beyond an HDU: a compressed file is streamed. Image sections and filters keep
  // CFITSIO's reading of the whole file (it reads a reversed section backwards, which a stream
  // cannot do in constant memory), as do names that write a copy.
  const bool streamable =
      (url_type == "file://" || url_type == "compress://" || url_type == "compressmem://") &&
      out_file.empty() && parts[kRowFilter][0] == '\0' && parts[kBinSpec][0] == '\0' &&
      parts[kColSpec][0] == '\0' && parts[kPixFilter][0] == '\0' && parts[8][0] == '\0';
  if (url_type == "file://" && out_file.empty() && parts[kBinSpec][0] == '\0' &&
      parts[kColSpec][0] == '\0' && parts[kPixFilter][0] == '\0' && parts[8][0] == '\0') {
    source.section = parts[kRowFilter].data();
  }
  source.holds_fits = url_type != "irafmem://" && url_type != "rawfile://";
  source.iraf = url_type == "irafmem://";
  // A raw binary file carries its layout in brackets after its name.
  if (url_type == "rawfile://") in_file = in_file.substr(0, in_file.find('['));
  source.parsed_ = {name, url_type, in_file, in_file_as_typed, streamable};
  return source;
}

void open_input(InputSource& source) {
  if (source.origin != InputSource::Origin::kDiskFile) return;
  const InputSource::Parsed& parsed = source.parsed_;
  std::string in_file = parsed.in_file;
  source.unknown_home = !expand_home(in_file);
  if (names_a_descriptor_not_inherited(in_file)) {
    source.own_descriptor = true;
    source.disk_file = in_file;
    return;
  }
  // Only the plain file driver looks for compressed neighbours.
  source.disk_file = parsed.url_type == "file://" ? with_compressed_fallback(in_file) : in_file;
  if (!source.holds_fits || source.unknown_home) return;
  const int fd = open_for_reading(source.disk_file.c_str());
  if (fd >= 0) source.opened_ = std::make_shared<const InputSource::OpenedFile>(fd);
}

void locate_input(InputSource& source) {
  if (source.origin != InputSource::Origin::kDiskFile || source.opened_ == nullptr) return;
  const InputSource::Parsed& parsed = source.parsed_;
  // What cannot be read twice (a pipe, a FIFO, a process substitution) is read once, here, and
  // held: from then on it is read as a file.
  if (!rereadable(source.fd())) {
    const int held = hold_in_memory(source.fd(), source.disk_file, source.held_status,
                                    source.held_report);
    source.opened_ =
        held >= 0 ? std::make_shared<const InputSource::OpenedFile>(held) : nullptr;
    if (held < 0) return;
    source.held = true;
  }
  const int fd = source.fd();
  source.compression = compression_of_file(fd);
  // A file name that holds brackets or parentheses cannot be written back into a CFITSIO name
  // with a part of its own after it.
  const bool plain_name = source.disk_file.find_first_of("[]()") == std::string::npos;
  const bool ours_to_inflate =
      source.compression == Compression::kGzip || source.compression == Compression::kBzip2;
  if (parsed.streamable && plain_name && ours_to_inflate && register_stream_driver() == 0) {
    source.route = InputSource::Route::kStream;
    source.cfitsio_name = kStreamDriverPrefix + source.disk_file;
    if (!source.extension_spec.empty()) source.cfitsio_name += "[" + source.extension_spec + "]";
  } else {
    if (!source.section.empty() && plain_name && !ours_to_inflate) {
      source.route = InputSource::Route::kSectionInPlace;
    }
    // CFITSIO opens the file this descriptor holds, whatever the name comes to stand for later;
    // a compressed file only by its name, whose suffix picks CFITSIO's unpacker (one held in
    // memory has no other name: CFITSIO knows it by its first bytes).
    if (source.compression != Compression::kNone && !source.held) return;
    const std::string& typed = parsed.name;
    const std::string& in_file_as_typed = parsed.in_file_as_typed;
    const std::size_t type_end = typed.find("://");
    const std::size_t at = typed.find(
        in_file_as_typed,
        type_end == std::string::npos || type_end > typed.find_first_of("[(") ? 0 : type_end + 3);
    const std::string opened_path = name_of_open_file(fd);
    if (!in_file_as_typed.empty() && at != std::string::npos && !opened_path.empty()) {
      source.opened_path = opened_path;
      source.typed_file = in_file_as_typed;
      source.cfitsio_name =
          typed.substr(0, at) + opened_path + typed.substr(at + in_file_as_typed.size());
    }
  }
}

void look_up_homes(const char* name) {
  const InputSource source = parse_input(name);
  const std::string& path = source.parsed_.in_file;
  if (source.origin != InputSource::Origin::kDiskFile || path.size() < 2 || path[0] != '~' ||
      path[1] == '/') {
    return;
  }
  const std::size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? slash : slash - 1);
  std::string home;
  homes_looked_up()[user] = home_folder_of(user, home) ? home : "";
}

InputSource resolve_input(const char* name) {
  InputSource source = parse_input(name);
  open_input(source);
  locate_input(source);
  return source;
}

}  // namespace chromaloom
