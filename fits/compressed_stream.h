#pragma once

#include <fitsio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/work_pool.h"
#include "fits/decompressor.h"
#include "fits/input_source.h"

namespace chromaloom {

// gzip and bzip2 planes read as a stream, through a CFITSIO I/O driver of our own, instead of
// CFITSIO's unpacking of the whole file into memory. Threads, one a core, inflate the streams a
// little ahead of the rows (three planes inflate side by side), in constant memory.
//
// The driver tells CFITSIO that the file has no end short of 2^60 bytes; the true end is found
// when it is reached. A stream that ends cleanly reads as a file that ends there (CFITSIO's 107
// past it, as for a plain file cut short); one that is cut inside a member, fails its check sum or
// is otherwise damaged fails the read that reaches the damage. Concatenated gzip members and
// bzip2 streams are read one after another, as gzip and bzip2 themselves do; anything after the
// last member that is not another member is ignored.

// What the header check inflated of a gzip or bzip2 file that is read as a stream next: its open
// file, its decoder where it stopped, and the header blocks it read on the way. The stream then
// opened on that name reads that same file and takes over the decoder, so that what lies before
// the image (a primary array, other HDUs) is inflated once, and serves the headers CFITSIO reads
// again from the blocks.
struct InflatedStart {
  int fd = -1;  // owned
  Compression compression = Compression::kNone;
  std::unique_ptr<Decompressor> decoder;  // none: inflate from the start
  long long position = 0;  // the offset of the next byte the decoder gives
  std::map<long long, std::vector<unsigned char>> blocks;  // by offset
};
// Keeps `start` for the next stream opened on `path` (one at a time: a later one replaces it).
void hand_to_stream(const std::string& path, InflatedStart start);

// From now on the streams are inflated a little ahead of their readers by jobs of `pool`; with
// none (nullptr), each reader inflates its own stream as it reads. Call with nullptr before the
// pool ends.
void inflate_streams_on(WorkPool* pool);

// Registers the driver with CFITSIO, once; later calls do nothing. Returns CFITSIO's status.
int register_stream_driver();

// For an input whose route is the stream: hands the stream opened next on its name (the
// source's cfitsio_name) the file the name was resolved to, unless the header check has handed it
// over already with its decoder. The driver opens nothing by name, so the stream reads the file
// the route was decided on and the header check read. Sets `status` (with a report) where the
// file cannot be handed over.
void hand_file_to_stream(const InputSource& source, int& status);

// The stream a freshly opened plane reads, or -1 when it reads none (a plain file, or a stream
// CFITSIO has read into memory and closed, as for a filter).
int stream_of(fitsfile* file);

// From now on, stream `stream` inflates nothing past byte `end` (the end of the data unit read):
// a stream that holds more than its header declares costs no more than the declared image.
void limit_stream(int stream, long long end);

// Whether a read failure of a streamed plane came from a damaged stream; if so, puts 414
// (DATA_DECOMPRESSION_ERR) in `status` with a report that names the file. With `stream` -1, for
// the open just attempted: whether it failed on a damaged stream (read on to its end to find out:
// a check sum comes only at the end of a gzip member or bzip2 block, and damaged bytes before it
// may have passed for a header CFITSIO refused), and in any case forgets that stream.
void report_damaged_stream(int stream, int& status);

// Forgets the stream of an earlier open, before the next open.
void clear_failed_open();

// Once the rows are read: reads stream `stream` on past the data unit to the end of its member
// (at most 64 MiB further), so that damage only its check sum shows is found too; if so, puts 414
// in `status` with a report that names the file.
void check_stream_end(int stream, int& status);

}  // namespace chromaloom
