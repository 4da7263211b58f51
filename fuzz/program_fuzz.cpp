// chromaloom-program-fuzz: a small mutation fuzzer around the built chromaloom binary. It mutates
// FITS planes (bytes, header values, lengths, the compressed bytes of tile-compressed images),
// runs the binary on them, and checks what every run must satisfy whatever its input: no death by
// a signal, no hang, no sanitizer report, no input altered, no new file left beside the output,
// and an ending that matches one of the system's own (output, exit status, and a readable TIFF
// after a success). A crash inside the reading process that the run contained (its own line and
// -1) is one of those endings; such runs are counted and kept apart for a look. Runs that show a
// new kind of ending are kept as a corpus that CI replays.
//
//   chromaloom-program-fuzz --binary PATH --seconds N [--seeds DIR] [--save DIR] [--findings DIR]
//   chromaloom-program-fuzz --binary PATH --replay DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/crafted_headers.h"
#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"
#include "tests/support/tile_table.h"

namespace fs = std::filesystem;
using namespace chromaloom::testing;

namespace {

// One run: three planes, what follows each plane's file name (an HDU, a section, a filter), and
// three ratios.
struct Case {
  std::string planes[3];
  std::string selectors[3];
  std::string ratios[3] = {"1.3", "1.0", "1.63"};
};

// A plane to mutate, and what follows its name.
struct Seed {
  std::string plane;
  std::string selector;
};

// What may follow a plane's name: HDUs by number and name, sections, filters that make CFITSIO
// copy the whole file, and their one-HDU forms.
const char* const kSelectors[] = {"",         "[1]",         "[2]",        "[SCI]",     "[SCI,2]",
                                  "[RED]",    "[*,-*]",      "[-*,*]",     "[1:3:2,*]", "[pix X+1]",
                                  "[pix1 X]", "[1][#row>0]", "[0#][*,-*]", "[1#]"};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whether a sanitizer's report is of an error inside CFITSIO (not instrumented, but the memset,
// memcpy and free it calls are): walking down the stack, a frame in libcfitsio comes before any
// frame of instrumented code with a source place (ours). Frames of the sanitizer's runtime and of
// other libraries (zlib) are passed over.
bool cfitsio_sanitizer_report(const RunResult& run) {
  const std::size_t report = run.err.find("ERROR: AddressSanitizer");
  if (report == std::string::npos) return false;
  for (std::size_t line = run.err.find("    #", report); line != std::string::npos;
       line = run.err.find("    #", line + 1)) {
    const std::string frame = run.err.substr(line, run.err.find('\n', line) - line);
    if (frame.find("libcfitsio") != std::string::npos) return true;
    const bool runtime = frame.find("libsanitizer") != std::string::npos ||
                         frame.find("compiler-rt") != std::string::npos ||
                         frame.find("__interceptor_") != std::string::npos;
    const bool placed =
        frame.find(".cpp:") != std::string::npos || frame.find(".h:") != std::string::npos;
    if (placed && !runtime) return false;
  }
  return false;
}

// Whether the run ended with a crash of its reading process that it contained: the crash line
// after a death by a signal, or, in a sanitizer build, the sanitizer's report of an error inside
// CFITSIO ending the reading process before the crash.
bool contained_crash(const RunResult& run) {
  if (cfitsio_sanitizer_report(run)) return run.exit_status == 1;
  return (run.out == kOpening + kCrashLine || run.out == kSuccessOutput + kCrashLine) &&
         run.exit_status == kMinusOne &&
         run.err.find("the reading process died of signal") != std::string::npos;
}

// What any run must satisfy. Returns "" or what went wrong.
std::string check(const RunResult& run, const Case& c, const std::string& dir) {
  if (run.signal != 0) return "ended by signal " + std::to_string(run.signal);
  // A sanitizer's error report; its warning that an allocation was refused (handed on to the
  // program as a null pointer, as the sanitized build asks) is not one, nor is its report of
  // CFITSIO's own error, which ends the reading process as a crash would.
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    const std::size_t at = run.err.find(report);
    if (at != std::string::npos && !cfitsio_sanitizer_report(run)) {
      return "sanitizer report: " + first_line(run.err.substr(at));
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (read_file(dir + "/plane" + std::to_string(i) + ".fits") != c.planes[i]) {
      return "input " + std::to_string(i) + " altered";
    }
  }
  for (const std::string& name : names_in(dir)) {
    if (name.rfind(".out.tif.", 0) == 0) return "new file left: " + name;
  }
  if (contained_crash(run)) return "";
  const bool cfitsio = run.err.find("FITSIO status") != std::string::npos;
  const std::map<std::string, int> refusals = {
      {kTooManyAxes, kMinusOne},
      {kUnequal, kMinusOne},
      {kNoMemoryForRows, kNoMemoryStatus},
      {kTooLarge, kMinusOne},
      {kSameFile, kMinusOne},
      {kCannotCreate, kMinusOne},
      {kNoMemoryForOutput, kNoMemoryStatus},
  };
  if (run.out == kOpening) {
    return cfitsio && run.exit_status != 0 ? "" : "CFITSIO failure without its status";
  }
  if (const auto refusal = refusals.find(run.out); refusal != refusals.end()) {
    return run.exit_status == refusal->second ? "" : "wrong status for " + first_line(run.out);
  }
  if (run.out != kSuccessOutput) return "unexpected output: " + run.out;
  if (run.exit_status == 0) {
    if (cfitsio) return "success reported after a CFITSIO failure";
    const TiffImage image = read_tiff(dir + "/out.tif");
    const auto tags = raw_tiff_tags(dir + "/out.tif");
    const bool empty_image = tags.count(257) != 0 && tags.at(257) == 0;
    if (!image.rows_readable && !empty_image) return "success but the TIFF is unreadable";
    return "";
  }
  if (run.exit_status == kMinusOne) return run.err.empty() ? "failed write without a word" : "";
  return cfitsio ? "" : "non-zero status without CFITSIO's report";
}

// What kind of ending a run had: output, status, the first words of CFITSIO's or libtiff's report.
std::string ending_of(const RunResult& run) {
  return run.out + "|" + std::to_string(run.exit_status) + "|" + first_line(run.err).substr(0, 40);
}

RunResult run_case(const std::string& binary, const Case& c, const std::string& dir) {
  std::vector<std::string> args = {binary};
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir + "/plane" + std::to_string(i) + ".fits";
    write_file(path, c.planes[i]);
    args.push_back(path + c.selectors[i]);
  }
  for (const std::string& ratio : c.ratios) args.push_back(ratio);
  args.push_back(dir + "/out.tif");
  RunOptions options;
  options.file_size_limit = 64 << 20;  // a mutated size must not fill the disk
  // CFITSIO spends half a minute over some mutated files (a pixel filter of a header claiming
  // 2^32 columns; HCOMPRESS tiles in a sanitizer build): a hang takes longer.
  options.timeout_seconds = 60;
  // A crash inside CFITSIO (not instrumented) reaches the run as the signal it is, rather than as
  // the sanitizer's report of it; errors in the instrumented code are still reported. A sanitizer
  // build has no address-space bound: one allocation past 8 MiB (far more than any plane here
  // needs) fails instead, so that a decoder growing its buffer without end fails as in the plain
  // build, and soon (CFITSIO grows it 28800 bytes at a time, and the sanitizer's realloc copies).
  options.environment = {
      "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0:handle_segv=0:handle_abort=0:"
      "handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:max_allocation_size_mb=8"};
  // What an earlier run left (a new file left behind is a finding once, not for every run after).
  for (const std::string& name : names_in(dir)) {
    if (name == "out.tif" || name.rfind(".out.tif.", 0) == 0)
      std::remove((dir + "/" + name).c_str());
  }
  return run_program(args, options);
}

void save_case(const Case& c, const fs::path& where, const std::string& note) {
  fs::create_directories(where);
  for (int i = 0; i < 3; ++i)
    write_file((where / ("plane" + std::to_string(i) + ".fits")), c.planes[i]);
  write_file(where / "ratios", c.ratios[0] + "\n" + c.ratios[1] + "\n" + c.ratios[2] + "\n");
  write_file(where / "selectors",
             c.selectors[0] + "\n" + c.selectors[1] + "\n" + c.selectors[2] + "\n");
  if (!note.empty()) write_file(where / "finding", note + "\n");
}

Case load_case(const fs::path& where) {
  Case c;
  for (int i = 0; i < 3; ++i)
    c.planes[i] = read_file(where / ("plane" + std::to_string(i) + ".fits"));
  std::ifstream ratios(where / "ratios");
  for (std::string& ratio : c.ratios) std::getline(ratios, ratio);
  std::ifstream selectors(where / "selectors");  // none in cases saved before selectors
  for (std::string& selector : c.selectors) std::getline(selectors, selector);
  return c;
}

// Seed planes of every pixel type and shape the tests use, and the crafted headers of the tests.
std::vector<Seed> make_seeds(const std::string& dir) {
  std::vector<Seed> seeds;
  int n = 0;
  auto add = [&](const PlaneSpec& spec) {
    const std::string path = dir + "/seed" + std::to_string(n++) + ".fits";
    write_plane(path, spec);
    seeds.push_back({read_file(path), ""});
  };
  std::vector<double> pixels(8 * 6);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<double>(i * 37 % 250);  // fits every type
  for (int bitpix : {8, 16, 32, 64, -32, -64}) {
    PlaneSpec spec = plane(8, 6, pixels, bitpix);
    spec.cblack = "100";
    add(spec);
  }
  PlaneSpec unsigned16 = plane(8, 6, pixels, 16);
  unsigned16.bzero = 32768;
  add(unsigned16);
  PlaneSpec line = plane(8, 1, std::vector<double>(pixels.begin(), pixels.begin() + 8), -32);
  line.axes = {8};
  add(line);
  // Headers with more axes than CFITSIO holds, as raw bytes: CFITSIO cannot write them without
  // corrupting its own memory. In the primary header, and in an extension after an empty one.
  for (const int axis_count : {99, 100, 104, 999}) {
    std::vector<std::string> cards = {card("BITPIX", "8"),
                                      card("NAXIS", std::to_string(axis_count))};
    for (int axis = 1; axis <= axis_count; ++axis) {
      cards.push_back(card("NAXIS" + std::to_string(axis), axis == 1   ? "8"
                                                           : axis == 2 ? "6"
                                                                       : "1"));
    }
    cards.push_back(card("CBLACK", "100"));
    cards.push_back(card("CWHITE", "65535"));
    std::vector<std::string> primary = {card("SIMPLE", "T")};
    primary.insert(primary.end(), cards.begin(), cards.end());
    const std::string data = std::string(48, '\x07') + std::string(2880 - 48, '\0');
    seeds.push_back({raw_header(primary) + data, ""});
    std::vector<std::string> extension = {card("XTENSION", "'IMAGE   '")};
    extension.insert(extension.end(), cards.begin(), cards.end());
    extension.push_back(card("PCOUNT", "0"));
    extension.push_back(card("GCOUNT", "1"));
    seeds.push_back({raw_header({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "0"),
                                 card("EXTEND", "T")}) +
                         raw_header(extension) + data,
                     ""});
  }
  for (const CraftedFile& file : crafted_files()) seeds.push_back({file.bytes, file.selector});
  // Tile-compressed images of every kind of compression, two tiles each, for the mutations of
  // their compressed bytes.
  struct Packing {
    int compression, bitpix;
  };
  for (const Packing packing :
       {Packing{RICE_1, 16}, Packing{RICE_1, -32}, Packing{GZIP_1, 16}, Packing{GZIP_2, -32},
        Packing{HCOMPRESS_1, 16}, Packing{HCOMPRESS_1, -32}, Packing{PLIO_1, 16}}) {
    PlaneSpec spec = plane(8, 6, pixels, packing.bitpix);
    spec.cblack = "100";
    const std::string plain = dir + "/seed" + std::to_string(n++) + ".fits";
    const std::string packed = dir + "/seed" + std::to_string(n++) + ".fz";
    write_plane(plain, spec);
    Tiling tiling;
    tiling.width = 4;
    tiling.height = 6;  // HCOMPRESS takes no tile under 4 x 4
    tiling.compression = packing.compression;
    compress_plane(plain, packed, tiling);
    seeds.push_back({read_file(packed), "[1]"});
  }
  return seeds;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

  std::string mutate(std::string data) {
    const int rounds = 1 + static_cast<int>(below(3));
    // A tile-compressed image mostly has its compressed bytes mutated: the headers are checked
    // before CFITSIO reads them, the tiles only by CFITSIO's decoders.
    if (data.find("ZIMAGE  =                    T") != std::string::npos && below(4) != 0) {
      for (int r = 0; r < rounds; ++r) mutate_tile(data);
      return data;
    }
    for (int r = 0; r < rounds; ++r) {
      switch (below(7)) {
        case 0:  // flip a bit
          if (!data.empty()) data[below(data.size())] ^= static_cast<char>(1 << below(8));
          break;
        case 1:  // a random byte
          if (!data.empty()) data[below(data.size())] = static_cast<char>(below(256));
          break;
        case 2:  // a header value replaced by an interesting number
          set_header_value(data);
          break;
        case 3:  // truncated
          data.resize(below(data.size() + 1));
          break;
        case 4:  // truncated at a block boundary
          data.resize(below(data.size() / 2880 + 1) * 2880);
          break;
        case 5:  // a card duplicated over another
          if (data.size() >= 2880) {
            const std::size_t from = below(36) * 80, to = below(36) * 80;
            data.replace(to, 80, data.substr(from, 80));
          }
          break;
        default:  // bytes appended
          data.append(below(3000), static_cast<char>(below(256)));
          break;
      }
    }
    return data;
  }

  std::string ratio() {
    static const char* kRatios[] = {"1.3", "1",   "0",      "-1",    "1e999", "nan",
                                    "",    "abc", "1e-320", "65535", "0x10",  "  2.5x"};
    return kRatios[below(sizeof kRatios / sizeof *kRatios)];
  }

 private:
  // One tile's bytes or its place in the heap: a bit, a byte, a run of bytes, its length.
  void mutate_tile(std::string& data) {
    try {
      const TileTable table(data);
      if (table.rows <= 0) return;
      const long tile = static_cast<long>(below(static_cast<std::size_t>(table.rows)));
      const std::size_t descriptor = table.descriptor_at(tile);
      if (descriptor + 8 > data.size()) return;
      std::uint32_t count = 0;
      for (int i = 0; i < 4; ++i)
        count = count << 8 | static_cast<unsigned char>(data[descriptor + i]);
      const std::size_t start = table.heap_at + table.heap_offset(data, tile);
      if (start >= data.size()) return;
      const std::size_t length = std::min<std::size_t>(count, data.size() - start);
      switch (below(5)) {
        case 0:  // flip a bit of the tile
          if (length > 0) data[start + below(length)] ^= static_cast<char>(1 << below(8));
          break;
        case 1:  // a random byte in its first bytes (where the streams keep their sizes)
          if (length > 0)
            data[start + below(std::min<std::size_t>(length, 16))] = static_cast<char>(below(256));
          break;
        case 2:  // a run of one byte value over part of it
          if (length > 0) {
            const std::size_t at = below(length);
            data.replace(start + at, std::min<std::size_t>(length - at, 1 + below(8)),
                         std::min<std::size_t>(length - at, 1 + below(8)),
                         static_cast<char>(below(256)));
          }
          break;
        case 3: {  // its length cut or stretched in its descriptor
          const std::uint32_t changed = below(2) == 0
                                            ? static_cast<std::uint32_t>(below(count + 1))
                                            : count + static_cast<std::uint32_t>(below(64));
          for (int i = 0; i < 4; ++i)
            data[descriptor + i] = static_cast<char>(changed >> (24 - 8 * i));
          break;
        }
        default:  // its bytes swapped with another tile's
          if (length > 0) {
            const long other = static_cast<long>(below(static_cast<std::size_t>(table.rows)));
            const std::size_t other_start = table.heap_at + table.heap_offset(data, other);
            if (other_start + length <= data.size()) {
              const std::string mine = data.substr(start, length);
              data.replace(start, length, data.substr(other_start, length));
              data.replace(other_start, length, mine);
            }
          }
          break;
      }
    } catch (const std::exception&) {
      // a table mutated beyond recognition: left as it is
    }
  }

  void set_header_value(std::string& data) {
    static const char* kValues[] = {"0",
                                    "1",
                                    "-1",
                                    "2",
                                    "3",
                                    "999",
                                    "-32",
                                    "-64",
                                    "8",
                                    "64",
                                    "65536",
                                    "2147483648",
                                    "4294967296",
                                    "1099511627776",
                                    "9223372036854775807",
                                    "'x'",
                                    "T",
                                    "1.5E3",
                                    ""};
    const std::size_t cards = std::min<std::size_t>(data.size() / 80, 36);
    if (cards == 0) return;
    const std::size_t at = below(cards) * 80;
    if (data.compare(at + 8, 2, "= ") != 0) return;
    std::string value = kValues[below(sizeof kValues / sizeof *kValues)];
    value.resize(70, ' ');
    data.replace(at + 10, 70, value);
  }

  std::mt19937_64 random_;
};

int replay(const std::string& binary, const fs::path& corpus) {
  int cases = 0, failures = 0;
  TempDir work;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (!entry.is_directory()) continue;
    const Case c = load_case(entry.path());
    const std::string problem = check(run_case(binary, c, work.path()), c, work.path());
    ++cases;
    if (!problem.empty()) {
      ++failures;
      std::printf("%s: %s\n", entry.path().filename().c_str(), problem.c_str());
    }
  }
  std::printf("replayed %d cases: %d passed, %d failed\n", cases, cases - failures, failures);
  return cases > 0 && failures == 0 ? 0 : 1;
}

int campaign(const std::string& binary, long seconds, const std::string& seeds_dir,
             const std::string& save_dir, const std::string& findings_dir) {
  TempDir work;
  std::vector<Seed> seeds = make_seeds(work.path());
  std::set<std::string> endings;
  // The saved corpus seeds the mutations, and the endings it already shows are not new.
  if (!seeds_dir.empty() && fs::is_directory(seeds_dir)) {
    for (const auto& entry : fs::directory_iterator(seeds_dir)) {
      if (!entry.is_directory()) continue;
      const Case c = load_case(entry.path());
      seeds.push_back({c.planes[0], c.selectors[0]});
      endings.insert(ending_of(run_case(binary, c, work.path())));
    }
  }
  Mutator mutator(static_cast<std::uint64_t>(std::time(nullptr)));
  long executions = 0, findings = 0, saved = 0, contained = 0;
  std::map<std::string, long> contained_by_signal;
  const std::time_t stop = std::time(nullptr) + seconds;
  while (std::time(nullptr) < stop) {
    // The same plane three times, one or two of them mutated, so that runs pass the geometry
    // check often enough to reach the rows and the TIFF.
    const Seed& seed = seeds[mutator.below(seeds.size())];
    Case c;
    for (std::string& plane : c.planes) plane = seed.plane;
    for (std::string& selector : c.selectors) selector = seed.selector;
    c.planes[mutator.below(3)] = mutator.mutate(seed.plane);
    if (mutator.below(4) == 0) c.planes[mutator.below(3)] = mutator.mutate(seed.plane);
    if (mutator.below(8) == 0) {
      c.selectors[mutator.below(3)] =
          kSelectors[mutator.below(sizeof kSelectors / sizeof *kSelectors)];
    }
    for (std::string& ratio : c.ratios) {
      if (mutator.below(4) == 0) ratio = mutator.ratio();
    }
    const RunResult run = run_case(binary, c, work.path());
    ++executions;
    const std::string problem = check(run, c, work.path());
    if (!problem.empty()) {
      ++findings;
      std::printf("finding %ld: %s\n", findings, problem.c_str());
      if (!findings_dir.empty()) {
        save_case(c, fs::path(findings_dir) / ("finding-" + std::to_string(findings)), problem);
      }
      continue;
    }
    if (contained_crash(run)) {
      // Kept apart, never in the corpus: a sanitizer build reports the same crash instead.
      ++contained;
      const std::size_t at = run.err.find("(SIG");
      const std::string kind = at == std::string::npos
                                   ? "sanitizer report in CFITSIO"
                                   : run.err.substr(at + 1, run.err.find(':', at) - at - 1);
      ++contained_by_signal[kind];
      if (!findings_dir.empty() && contained <= 50) {
        save_case(c, fs::path(findings_dir) / ("contained-" + std::to_string(contained)), kind);
      }
      continue;
    }
    // A new kind of ending joins the corpus.
    if (endings.insert(ending_of(run)).second && !save_dir.empty()) {
      save_case(c, fs::path(save_dir) / ("case-" + std::to_string(saved++)), "");
    }
  }
  std::printf("%ld executions in %ld s, %zu kinds of ending, %ld findings, %ld crashes contained",
              executions, seconds, endings.size(), findings, contained);
  for (const auto& [signal_name, count] : contained_by_signal) {
    std::printf(" (%s: %ld)", signal_name.c_str(), count);
  }
  std::printf("\n");
  return findings == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary, seeds, save, findings, replay_dir;
  long seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--binary")
      binary = value;
    else if (flag == "--seconds")
      seconds = std::atol(value.c_str());
    else if (flag == "--seeds")
      seeds = value;
    else if (flag == "--save")
      save = value;
    else if (flag == "--findings")
      findings = value;
    else if (flag == "--replay")
      replay_dir = value;
  }
  if (binary.empty() || (replay_dir.empty() && seconds <= 0)) {
    std::fprintf(stderr,
                 "usage: chromaloom-program-fuzz --binary PATH --seconds N [--seeds DIR] "
                 "[--save DIR] [--findings DIR]\n"
                 "       chromaloom-program-fuzz --binary PATH --replay DIR\n");
    return 2;
  }
  return replay_dir.empty() ? campaign(binary, seconds, seeds, save, findings)
                            : replay(binary, replay_dir);
}
