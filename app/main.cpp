// chromaloom: three monochrome FITS planes in, one 16-bit RGB TIFF out, streamed row by row.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/channel_ratio.h"
#include "app/sample_conversion.h"
#include "core/inherited_descriptors.h"
#include "core/run_ending.h"
#include "core/work_pool.h"
#include "fits/compressed_stream.h"
#include "fits/input_files.h"
#include "fits/input_source.h"
#include "fits/plane_reader.h"
#include "output/output.h"
#include "platform/standard_streams.h"
#include "process/confinement.h"
#include "process/landlock.h"
#include "process/supervisor.h"
#include "tiff/rgb_writer.h"

namespace {

using chromaloom::ChannelScales;
using chromaloom::InputPlanes;

using chromaloom::end_run;
using chromaloom::kExitFailure;
using chromaloom::kExitNoMemory;

constexpr char kNoMemoryLine[] = "Memory allocation error\n";

void print_usage() {
  std::printf("Usage:\n");
  std::printf(
      "Chromaloom <Red File Name> <Green File Name> <Blue File Name> <Red Ratio> <Green Ratio> "
      "<Blue Ratio> <Output File Name>\n\n");
  std::printf("eg:\n");
  std::printf("Chromaloom red.fit green.fit blue.fit 1.3 1.0 1.63 RGB.tif\n");
}

// A row buffer per plane (a band of rows for a tile-compressed plane, and its spare row; the part
// of a row a section spans, where it needs one). Width 0 needs no memory and is no failure.
bool allocate_rows(InputPlanes& planes, std::uint64_t width) {
  for (auto& plane : planes) {
    const auto slots = static_cast<std::uint64_t>(plane.band_slots());
    if (width > SIZE_MAX / plane.sample_bytes() / slots) return false;
    plane.band = std::calloc(width * slots, plane.sample_bytes());
    if (plane.band == nullptr && width != 0) return false;
    const auto span = static_cast<std::uint64_t>(plane.section.span_samples());
    if (span == 0) continue;
    if (span > SIZE_MAX / plane.sample_bytes()) return false;
    plane.section_span = std::malloc(span * plane.sample_bytes());
    if (plane.section_span == nullptr) return false;
  }
  return true;
}

void free_rows(InputPlanes& planes) {
  for (auto& plane : planes) {
    std::free(plane.band);
    std::free(plane.section_span);
  }
}

// Whether an output row (width * 6 bytes) has a size the machine can express at all.
bool row_sizes_representable(std::uint64_t width) { return width <= PTRDIFF_MAX / 6; }

// The run's pool of threads, one a core: the planes' bands read side by side, the streams
// inflated ahead of their readers, the output written behind the rows.
struct RunPool {
  chromaloom::WorkPool pool{chromaloom::WorkPool::cores()};
  RunPool() { chromaloom::inflate_streams_on(&pool); }
  ~RunPool() { chromaloom::inflate_streams_on(nullptr); }
  RunPool(const RunPool&) = delete;
  RunPool& operator=(const RunPool&) = delete;
};

// The whole run but its first steps, in the working process (or, where none could be started, in
// this one), with the files behind the input names already open.
int run(char** argv, chromaloom::InputFiles& input_files, chromaloom::Output& output) {
  const chromaloom::PlaneNames names = {argv[1], argv[2], argv[3]};
  const char* output_name = argv[7];

  int status = 0;
  InputPlanes planes;

  // Before a byte of any input is read, the working process gives up every right to the file
  // system but reading (and writing the copies the names ask for): whatever a hostile header or
  // tile makes the parsers do, no file can be made, changed or removed by any route. (Where this
  // process makes the output itself, it keeps what that needs.)
  const chromaloom::Output::Needs needs = output.needs();
  {
    std::vector<std::string> writable_folders = input_files.copy_folders();
    const bool copies = !writable_folders.empty();
    writable_folders.insert(writable_folders.end(), needs.writable_folders.begin(),
                            needs.writable_folders.end());
    chromaloom::restrict_to_reading(writable_folders);
    // And from the same step, only the calls opening the planes (and making the output) needs.
    chromaloom::confine_opening(copies, needs.makes_output);
  }
  // The run's threads start only now, bound by that confinement as this thread is.
  RunPool threads;
  input_files.locate_files();
  // A name may ask CFITSIO to write a copy of its input while opening it: never over an input.
  if (input_files.copies_over_an_input_or(output_name)) {
    return end_run({kExitFailure, chromaloom::kOutputIsAnInputLine});
  }
  chromaloom::open_planes(planes, names, input_files.sources(), status);
  input_files.note_opened(planes);
  // Every file the run reads is open now. From here on the cards, the geometry and above all the
  // pixels are parsed without the power to open, change or remove any file, run a program or open
  // a socket: whatever hostile data makes a decoder do, it can only fail.
  chromaloom::confine_parsing(needs.makes_output ? chromaloom::Confinement::kAllButFiles
                                                 : chromaloom::Confinement::kAll);
  chromaloom::read_levels(planes, status);
  chromaloom::read_geometry(planes, status);
  if (status != 0) {
    chromaloom::report_status(status, input_files.sources());
    return status;
  }

  switch (chromaloom::check_geometry(planes)) {
    case chromaloom::GeometryFault::kTooManyAxes:
      return end_run({kExitFailure, "Error: images with > 2 dimensions are not supported\n"});
    case chromaloom::GeometryFault::kUnequalSizes:
      return end_run({kExitFailure, "Error: images must have the same dimensions\n"});
    case chromaloom::GeometryFault::kNone:
      break;
  }
  // Read as unsigned, a negative length is too large for anything below.
  const auto width = static_cast<std::uint64_t>(planes[0].width());
  const auto height = static_cast<std::uint64_t>(planes[0].height());

  chromaloom::plan_reading(planes);
  if (!row_sizes_representable(width) || !allocate_rows(planes, width)) {
    return end_run({kExitNoMemory, kNoMemoryLine});
  }
  chromaloom::give_zeros(planes, static_cast<std::int64_t>(width));
  if (width > UINT32_MAX || height > UINT32_MAX) {
    return end_run({kExitFailure, "Error: image is too large for TIFF\n"});
  }
  if (input_files.includes(output_name)) {
    return end_run({kExitFailure, chromaloom::kOutputIsAnInputLine});
  }

  // The file the TIFF is written into: a new one beside the output, put in its place only once
  // complete (every other ending has the output's owner remove it and leaves the previous output
  // alone), or the output itself where no new file can be made there.
  const chromaloom::Output::Opened opened = output.open(input_files.files());

  std::printf("Setting up TIFF file...\n");
  // Everything that can fail short of writing is done before the output is touched.
  chromaloom::RgbTiff tiff;
  if (!chromaloom::allocate_rgb_buffers(static_cast<std::uint32_t>(width),
                                        static_cast<std::uint32_t>(height), threads.pool, tiff)) {
    return end_run({kExitNoMemory, kNoMemoryLine});
  }
  if (opened.fd < 0) return end_run(opened.failure);
  switch (chromaloom::create_rgb_tiff(opened.fd, output_name, static_cast<std::uint32_t>(width),
                                      static_cast<std::uint32_t>(height), tiff)) {
    case chromaloom::CreateResult::kCannotCreate:
      return end_run({kExitFailure, chromaloom::kCannotCreateLine});
    case chromaloom::CreateResult::kLayoutMismatch:
      return end_run({kExitNoMemory, kNoMemoryLine});
    case chromaloom::CreateResult::kOk:
      break;
  }

  const ChannelScales scales = {{
      {static_cast<double>(planes[0].black_level), chromaloom::parse_channel_ratio(argv[4])},
      {static_cast<double>(planes[1].black_level), chromaloom::parse_channel_ratio(argv[5])},
      {static_cast<double>(planes[2].black_level), chromaloom::parse_channel_ratio(argv[6])},
  }};

  // A failed read is noticed only at the end: its plane gives zeros from then on, later reads do
  // nothing (every other plane gives the row it gave last), and every row is still written.
  for (std::uint32_t r = 0; r < height; ++r) {
    chromaloom::read_row(planes, r, static_cast<std::int64_t>(width),
                         static_cast<std::int64_t>(height), threads.pool, status);
    unsigned char* const out = chromaloom::rgb_row(tiff, r);
    if (out == nullptr) return kExitFailure;
    chromaloom::convert_sample_rows({{planes[0].row, planes[1].row, planes[2].row}}, width, scales,
                                    out);
  }
  // Every strip but the last has been handed over: a write that fails ends the run here, as it
  // would have at its row.
  if (!chromaloom::flush_rgb_rows(tiff)) return kExitFailure;

  chromaloom::close_planes(planes, input_files.sources(), status);
  free_rows(planes);
  // A TIFF that could not be finished is no picture: it is not put in place.
  if (!chromaloom::finish_rgb_tiff(tiff)) return status != 0 ? status : kExitFailure;
  // The run's last act: the picture takes the output's place, and the run's status goes with it.
  return end_run(output.commit(status, input_files.files()));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a name such as /dev/fd/N means what the caller handed over.
  chromaloom::note_inherited_descriptors();
  if (!chromaloom::prepare_standard_streams()) return kExitFailure;
  if (argc != 8) {
    print_usage();
    return 0;
  }
  // A "~user" in a name is looked up before the working process exists: the user database may be
  // asked over a socket, which the confined process may not make.
  for (int plane = 1; plane <= 3; ++plane) chromaloom::look_up_homes(argv[plane]);
  // (Said once, by the process the user started.)
  if (!chromaloom::is_working_process()) std::printf("Opening FITS file...\n");
  // The files behind the names are opened here, before the working process exists, which inherits
  // them: what the output must never be is known to this process from the files themselves, not
  // from anything the working process says.
  chromaloom::InputFiles input_files;
  input_files.parse_names({argv[1], argv[2], argv[3]});
  input_files.open_files();
  return chromaloom::run_supervised(
      argv[7], input_files.named_files(),
      [argv, &input_files](chromaloom::Output& output) { return run(argv, input_files, output); });
}
