// The header guard's reading of headers against CFITSIO's own: files of every kind of HDU,
// mutated card by card (values CFITSIO sums and divides by, cards repeated, names changed), read
// header after header by both. Where the guard reads a header, CFITSIO must read it at the same
// place with the same type and axes; where the guard stops, CFITSIO must fail too; where the guard
// refuses one, CFITSIO is not asked to read it (it could crash), and may not crash before it.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fits/header_guard.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/temp_dir.h"

namespace chromaloom::testing {
namespace {

// Whether the guard read the headers CFITSIO read, the same. The guard may read one more where
// CFITSIO failed on a table's column definitions, which the guard does not check (reading on is
// safe: it checks more, never less); it may never stop before CFITSIO.
bool same_headers(const std::vector<HeaderSeen>& guard, const std::vector<HeaderSeen>& cfitsio) {
  if (guard.size() < cfitsio.size()) return false;
  for (std::size_t i = 0; i < cfitsio.size(); ++i) {
    if (guard[i].start != cfitsio[i].start || guard[i].type != cfitsio[i].type ||
        guard[i].dimensions != cfitsio[i].dimensions) {
      return false;
    }
  }
  return guard.size() == cfitsio.size() || guard[cfitsio.size()].table;
}

std::string describe(const std::vector<HeaderSeen>& headers) {
  std::string text;
  for (const HeaderSeen& h : headers) {
    text += "[" + std::to_string(h.start) + " type " + std::to_string(h.type) + " axes " +
            std::to_string(h.dimensions) + "] ";
  }
  return text;
}

// CFITSIO's own reading, header after header, at most `limit` of them, in a child process (a
// header the guard refuses could crash it). `crashed`: the child died by a signal.
std::vector<HeaderSeen> cfitsio_headers(const std::string& path, std::size_t limit, bool& crashed) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    fitsfile* file = nullptr;
    int status = 0;
    ffdkopn(&file, path.c_str(), READONLY, &status);
    for (int number = 1; status == 0 && static_cast<std::size_t>(number) <= limit; ++number) {
      int type = IMAGE_HDU;
      if (number > 1 && ffmahd(file, number, &type, &status) != 0) break;
      LONGLONG header = 0, data = 0, end = 0;
      ffghadll(file, &header, &data, &end, &status);
      int axes = 0, own = 0;
      ffgidm(file, &axes, &own);
      const HeaderSeen seen{header, type, own == 0 ? axes : 0, false};
      if (write(ends[1], &seen, sizeof seen) != sizeof seen) break;
    }
    _exit(0);
  }
  close(ends[1]);
  std::vector<HeaderSeen> headers;
  HeaderSeen seen;
  while (read(ends[0], &seen, sizeof seen) == sizeof seen) headers.push_back(seen);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  crashed = WIFSIGNALED(status);
  return headers;
}

// A file of every kind of HDU CFITSIO reads: a primary image, an image extension, a binary table
// with a heap, an ASCII table, a tile-compressed image, and an image after them.
std::string base_file(TempDir& dir) {
  const std::string plain = dir.file("plain.fits");
  write_plane(plain, plane(8, 6, std::vector<double>(48, 3), 16));
  const std::string path = dir.file("base.fits");
  std::remove(path.c_str());
  compress_plane(plain, path);  // primary plus a tile-compressed image
  fitsfile* file = nullptr;
  int status = 0;
  ffopen(&file, path.c_str(), READWRITE, &status);
  long axes[2] = {5, 4};
  ffcrim(file, LONG_IMG, 2, axes, &status);
  ffpkys(file, "EXTNAME", "SCI", nullptr, &status);
  char* names[] = {const_cast<char*>("A"), const_cast<char*>("V")};
  char* forms[] = {const_cast<char*>("1J"), const_cast<char*>("1PJ(3)")};
  ffcrtb(file, BINARY_TBL, 3, 2, names, forms, nullptr, "HEAPED", &status);
  for (long row = 1; row <= 3; ++row) {
    int values[3] = {1, 2, 3};
    ffpclk(file, 2, row, 1, 3, values, &status);
  }
  char* ascii_forms[] = {const_cast<char*>("I6"), const_cast<char*>("F8.2")};
  ffcrtb(file, ASCII_TBL, 2, 2, names, ascii_forms, nullptr, "WORDS", &status);
  long more[3] = {3, 2, 2};
  ffcrim(file, BYTE_IMG, 3, more, &status);
  ffclos(file, &status);
  return read_file(path);
}

// Mutates header cards: values CFITSIO sums and divides by, cards repeated or renamed.
class CardMutator {
 public:
  explicit CardMutator(std::uint32_t seed) : random_(seed) {}

  std::string mutate(std::string file) {
    const int rounds = 1 + below(3);
    for (int round = 0; round < rounds; ++round) {
      const std::size_t at = card_position(file);
      if (at == std::string::npos) break;
      switch (below(4)) {
        case 0:  // a value replaced
          file.replace(at, 80, card(file.substr(at, 8), value()));
          break;
        case 1:  // a card of a structural keyword put in
          file.replace(at, 80, card(keyword(), value()));
          break;
        case 2: {  // a card repeated over another
          const std::size_t from = card_position(file);
          if (from != std::string::npos) file.replace(at, 80, file.substr(from, 80));
          break;
        }
        default:  // the keyword in small letters
          for (std::size_t i = at; i < at + 8; ++i) {
            if (file[i] >= 'A' && file[i] <= 'Z') file[i] = static_cast<char>(file[i] + 32);
          }
          break;
      }
    }
    return file;
  }

 private:
  int below(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

  // A card with a value, in a header.
  std::size_t card_position(const std::string& file) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const std::size_t at =
          static_cast<std::size_t>(below(static_cast<int>(file.size() / 80))) * 80;
      if (file.compare(at + 8, 2, "= ") == 0 && file.compare(at, 8, "END     ") != 0) return at;
    }
    return std::string::npos;
  }

  std::string value() {
    static const char* const kValues[] = {"0",
                                          "1",
                                          "-1",
                                          "2",
                                          "3",
                                          "6",
                                          "-2880",
                                          "2880",
                                          "5760",
                                          "-8640",
                                          "100",
                                          "999",
                                          "1000",
                                          "4294967296",
                                          "9223372036854775807",
                                          "-9223372036854775808",
                                          "1.5",
                                          "'abc'",
                                          "T",
                                          "F",
                                          "''",
                                          "'IMAGE   '",
                                          "'BINTABLE'",
                                          "'TABLE   '",
                                          "'RICE_1'",
                                          "'GZIP_1'",
                                          "'HCOMPRESS_1'",
                                          "'PLIO_1'",
                                          "'SCI'"};
    return kValues[below(sizeof kValues / sizeof *kValues)];
  }

  std::string keyword() {
    static const char* const kKeywords[] = {
        "PCOUNT",   "GCOUNT",  "THEAP",   "GROUPS", "NAXIS",  "NAXIS1",   "NAXIS2",
        "NAXIS3",   "BITPIX",  "TFIELDS", "ZIMAGE", "ZNAXIS", "ZNAXIS1",  "ZNAXIS2",
        "ZTILE1",   "ZTILE2",  "ZVAL1",   "ZVAL2",  "ZNAME2", "ZCMPTYPE", "ZBITPIX",
        "XTENSION", "EXTNAME", "TFORM1",  "TTYPE1", "SIMPLE"};
    return kKeywords[below(sizeof kKeywords / sizeof *kKeywords)];
  }

  std::mt19937 random_;
};

// A variable of the environment as a number, or `otherwise`.
long from_environment(const char* name, long otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atol(text) : otherwise;
}

// 600 files by default, always the same; CHROMALOOM_WALK_FILES and CHROMALOOM_WALK_SEED make a
// longer or another campaign by hand.
TEST(HeaderWalk, ReadsEveryHeaderWhereCfitsioReadsIt) {
  TempDir dir;
  const std::string base = base_file(dir);
  CardMutator mutator(
      static_cast<std::uint32_t>(from_environment("CHROMALOOM_WALK_SEED", 20261212)));
  const std::string path = dir.file("mutated.fits");
  const long files = from_environment("CHROMALOOM_WALK_FILES", 600);
  int refused_files = 0;
  for (long n = 0; n < files; ++n) {
    const std::string file = n == 0 ? base : mutator.mutate(base);
    write_file(path, file);
    bool refused = false, crashed = false;
    const std::vector<HeaderSeen> guard = headers_in_turn(path, refused);
    refused_files += refused ? 1 : 0;
    // Where the guard stops without refusing, CFITSIO is asked for one header more: it must fail.
    const std::vector<HeaderSeen> cfitsio =
        cfitsio_headers(path, guard.size() + (refused ? 0 : 1), crashed);
    if (n == 0) {
      ASSERT_EQ(guard.size(), 6u) << describe(guard);
    }
    if (crashed || !same_headers(guard, cfitsio)) {
      write_file(dir.file("case.fits"), file);
      ADD_FAILURE() << "file " << n << (crashed ? ": CFITSIO crashed" : "")
                    << "\nguard:   " << describe(guard) << (refused ? "(refused next)" : "")
                    << "\nCFITSIO: " << describe(cfitsio);
      break;
    }
  }
  // The mutations reach the refusals too, not only headers CFITSIO reads or fails on cleanly.
  EXPECT_GT(refused_files, 0);
}

}  // namespace
}  // namespace chromaloom::testing
