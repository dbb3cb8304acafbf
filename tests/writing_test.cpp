#include "lanes/lanes.h"
#include "picture/picture_access.h"
#include "writing/writing.h"

#include "support/in_memory.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// libtiff as it is when the directory cannot be written though every write
// so far went through (its allocation refused, say): while
// `directory_refused` is set, the writer's TIFFFlush fails and writes
// nothing; otherwise it is libtiff's own.
namespace {
bool directory_refused = false;
}
extern "C" int TIFFFlush(TIFF* tiff) {
  using flush = int (*)(TIFF*);
  static const auto libtiffs = reinterpret_cast<flush>(dlsym(RTLD_NEXT, "TIFFFlush"));
  return directory_refused ? 0 : libtiffs(tiff);
}

namespace {

// ---- The result file ---------------------------------------------------------

// An N x N 24-bit bitmap of the given kind: smooth (coded), noise or black.
enum class content { smooth, noise, black };

FIBITMAP* square_picture(int N, content kind) {
  switch (kind) {
    case content::smooth:
      return coded_picture(N, N);
    case content::noise:
      return noise_picture(N, N, static_cast<unsigned>(N));
    case content::black:
      break;
  }
  FIBITMAP* black = FreeImage_Allocate(N, N, 24);
  std::fill(FreeImage_GetBits(black), FreeImage_GetBits(black) + 3 * N * N, 0);
  return black;
}

// The tool's writer makes, byte for byte, the file the image library's own
// default TIFF save makes of the same pixels: several strips of rows with a
// short last one (N = 200), one row per strip (N = 2740), the smallest N.
TEST_F(InScratchDirectory, ResultFileIsTheLibrarysOwnTiffByteForByte) {
  struct Case {
    int N;
    content kind;
  } cases[] = {
      {20, content::smooth},  {20, content::noise},     {20, content::black},   {200, content::smooth},
      {200, content::noise},  {1000, content::noise},   {1000, content::black}, {2740, content::smooth},
  };
  for (const Case& c : cases) {
    FIBITMAP* picture = square_picture(c.N, c.kind);
    ASSERT_EQ(FreeImage_GetPitch(picture), 3u * c.N);
    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, picture, "library.tif", TIFF_DEFAULT));
    ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), c.N, "ours.tif", false)) << c.N;
    const std::string library = file_bytes("library.tif");
    EXPECT_GT(library.size(), 100u);
    EXPECT_TRUE(file_bytes("ours.tif") == library) << "N = " << c.N << ", content " << static_cast<int>(c.kind);
    FreeImage_Unload(picture);
  }
}

// The rows (file order, red-green-blue) whose predicted bytes are `wanted`:
// each sample the wanted difference plus the same sample of the pixel
// before it in its row.
std::vector<std::uint8_t> rows_predicting(const std::vector<std::uint8_t>& wanted, int N) {
  std::vector<std::uint8_t> rgb(wanted);
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(N);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    if (i % row_bytes >= 3) rgb[i] = static_cast<std::uint8_t>(wanted[i] + rgb[i - 3]);
  }
  return rgb;
}

// `zeros` zeros (at least one), then bytes that never repeat a pair, `size`
// bytes in all (at least `zeros`).
std::vector<std::uint8_t> zeros_then_distinct_pairs(std::size_t zeros, std::size_t size) {
  std::vector<std::uint8_t> bytes(zeros, 0);
  std::vector<char> used(65536, 0);
  used[0] = 1;
  unsigned start = 1;
  while (bytes.size() < size) {
    const unsigned last = bytes.back();
    unsigned next = start;
    while (used[last << 8 | next]) next = (next + 1) & 255;
    used[last << 8 | next] = 1;
    bytes.push_back(static_cast<std::uint8_t>(next));
    start = (start + 37) & 255;
  }
  return bytes;
}

// Compressed bytes after which LZW must clear or widen its codes at each
// point libtiff does: streams in which every byte after a run of zeros
// starts a new string (no two neighbouring bytes repeat a pair), so that
// the number of entries is known at every length; their lengths put the
// table's filling and each widening of the codes on both sides of a strip's
// middle and of its very end. With other streams: long runs (strings that
// grow to the full table), noise, a slow mixture after a run (the ratio
// check clears the table), and a smooth ramp.
TEST(StripCompression, StripsAreCompressedAsLibtiffCompressesThem) {
  // `zeros` zeros, then bytes that never repeat a pair. The zeros make
  // strings of their own (00, 000, ...), so the run shifts how many entries
  // a strip of whole pixels ends with: once the last of B bytes' codes is
  // out, the next free code is 257 + B after 3 zeros, 256 + B after 5 and
  // 255 + B after 6 (while the table is not full).
  const auto distinct_pairs = [](int zeros) {
    return zeros_then_distinct_pairs(static_cast<std::size_t>(zeros), 3 * 2730);
  };
  std::mt19937 random(21);
  const auto noise = [&random](std::size_t size, unsigned values) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % values);
    return bytes;
  };
  struct Case {
    std::string name;
    int N;
    int row_count;
    std::vector<std::uint8_t> predicted;  // what the predictor is to make of the rows
  };
  std::vector<Case> cases;
  // One pixel a row: the predictor keeps every byte. With 3 zeros, 85 rows
  // end where the codes widen to 10 bits, 597 to 12, 1279 where the table is
  // full; in the middle of a strip on both sides. At a strip's end, where
  // the last code's entry takes the next free code to the largest the
  // width holds or one past it: 511 | 512, 1023 | 1024, 2047 | 2048 and
  // 4093 | 4094, each from the run of zeros that makes it a whole pixel.
  struct Ending {
    int zeros;
    std::vector<int> rows;
  };
  const Ending endings[] = {
      {3, {84, 85, 86, 341, 597, 598, 1278, 1279, 1280, 1281, 2730}},  // 512, 2048, 4094 at the end
      {5, {85, 256, 597, 1279}},                                       // 511, 1024, 2047, 4093
      {6, {256}},                                                      // 1023
  };
  for (const Ending& ending : endings) {
    const std::vector<std::uint8_t> stream = distinct_pairs(ending.zeros);
    for (const int rows : ending.rows) {
      cases.push_back({"distinct pairs after " + std::to_string(ending.zeros) + " zeros", 1, rows,
                       std::vector<std::uint8_t>(stream.begin(), stream.begin() + 3 * rows)});
    }
  }
  cases.push_back({"zeros", 2800000, 1, std::vector<std::uint8_t>(8400000, 0)});
  cases.push_back({"noise", 21600, 1, noise(64800, 256)});
  cases.push_back({"noise", 20, 136, noise(8160, 256)});
  std::vector<std::uint8_t> run_then_bits(12000, 0);
  for (const std::uint8_t b : noise(60000, 2)) run_then_bits.push_back(b);
  cases.push_back({"a run, then two values", 24000, 1, run_then_bits});
  // The checkpoint of the ratio check outlives a clear: a check at 10000
  // bytes, the table full before the next; after the clear a run and then
  // two values again, checked first at 20000 bytes, not at 10000.
  std::vector<std::uint8_t> checked_then_full(10500, 0);
  for (const std::uint8_t b : noise(3900, 256)) checked_then_full.push_back(b);
  checked_then_full.resize(checked_then_full.size() + 10500, 0);
  for (const std::uint8_t b : noise(20100, 2)) checked_then_full.push_back(b);
  cases.push_back({"checked, then full", 15000, 1, checked_then_full});
  std::vector<std::uint8_t> ramp(3 * 5000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 1 : i / 3000);
  cases.push_back({"ramp", 5000, 1, ramp});

  for (const Case& c : cases) {
    const std::vector<std::uint8_t> rgb = rows_predicting(c.predicted, c.N);
    std::vector<std::uint8_t> bgr(rgb);
    for (std::size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    const std::vector<std::uint8_t> expected =
        libtiff_strip(open_libtiff_compressor(c.N, c.row_count).get(), rgb.data(), c.row_count);
    ASSERT_FALSE(expected.empty()) << c.name;
    const encoder_ptr encoder = open_strip_encoder(c.N, true);
    ASSERT_NE(encoder, nullptr);
    const std::size_t bound = strip_size_bound(c.N, c.row_count);
    std::vector<std::uint8_t> out(bound);
    const std::size_t size = encode_strip(encoder.get(), bgr.data(), c.row_count, out.data(), bound);
    out.resize(size);
    EXPECT_TRUE(out == expected) << c.name << ", N = " << c.N << ", " << c.row_count << " rows: " << size
                                 << " bytes against libtiff's " << expected.size();
    // Exactly its own size is room enough, a byte less is not.
    std::vector<std::uint8_t> tight(expected.size());
    EXPECT_EQ(encode_strip(encoder.get(), bgr.data(), c.row_count, tight.data(), tight.size()), expected.size())
        << c.name;
    EXPECT_EQ(encode_strip(encoder.get(), bgr.data(), c.row_count, tight.data(), tight.size() - 1), 0u) << c.name;
    // A whole strip also as one of a band's strips: of two, searched byte
    // after byte beside a strip of zeros, which leaves its output room to
    // spare the whole way; of sixteen, each on a lane of its own where the
    // vector path has the lanes' search (the first lane and the last); and
    // the pair after sixteen. In each place in exactly its room and in a
    // byte less.
    if (c.row_count != tiff_rows_per_strip(c.N)) continue;
    const std::vector<std::uint8_t> zeros(bgr.size(), 0);
    const std::vector<std::uint8_t> zeros_expected =
        libtiff_strip(open_libtiff_compressor(c.N, c.row_count).get(), zeros.data(), c.row_count);
    struct Place {
      int strips, at;
    };
    std::vector<Place> places = {{2, 0}, {2, 1}};
    if (bgr.size() <= 100000) places.insert(places.end(), {{16, 0}, {16, 15}, {18, 17}});
    for (const Place& place : places) {
      std::vector<std::uint8_t> band;
      for (int k = 0; k < place.strips; ++k) {
        const std::vector<std::uint8_t>& strip = k == place.at ? bgr : zeros;
        band.insert(band.end(), strip.begin(), strip.end());
      }
      const std::string where = ", strip " + std::to_string(place.at) + " of " + std::to_string(place.strips);
      for (const std::size_t room : {expected.size(), expected.size() - 1}) {
        std::vector<std::uint8_t> out(place.strips * room);
        std::vector<std::size_t> sizes(static_cast<std::size_t>(place.strips), 0);
        const bool made =
            encode_strips(encoder.get(), band.data(), place.strips * c.row_count, out.data(), room, sizes.data());
        EXPECT_EQ(made, room == expected.size()) << c.name << where << ", room " << room;
        if (!made) continue;
        for (int k = 0; k < place.strips; ++k) {
          const std::vector<std::uint8_t>& wanted = k == place.at ? expected : zeros_expected;
          const std::uint8_t* mine = out.data() + k * room;
          EXPECT_TRUE(sizes[k] == wanted.size() && std::equal(wanted.begin(), wanted.end(), mine))
              << c.name << where << (k == place.at ? "" : ", the zeros of strip " + std::to_string(k));
        }
      }
    }
  }
  if (strips_compressed_at_once() < 16) {
    std::printf("The bands of sixteen were compressed two strips at a time: the vector path in use, %s, has no "
                "lanes' search.\n",
                vector_path_name(vector_path_in_use()));
  }
}

// Sixteen strips of one row each (N = 2731, 8193 bytes), compressed at
// once, each ending where the last code's entry takes the next free code
// to the largest a width holds or one past it (511 | 512, 1023 | 1024,
// 2047 | 2048, 4093 | 4094), each after a table filled and cleared in its
// middle: on the lanes' search, where the vector path has it, each lane
// ends its strip as libtiff does. The strips are a run of zeros and then
// bytes that never repeat a pair, the run's length found by counting the
// strings of the stream as LZW makes them (the table cleared when full).
TEST(StripCompression, SixteenStripsEndAsLibtiffEndsThemEachOnItsOwn) {
  const int N = 2731;
  ASSERT_EQ(tiff_rows_per_strip(N), 1);
  const std::size_t size = 3 * static_cast<std::size_t>(N);
  const auto stream = [size](std::size_t zeros) { return zeros_then_distinct_pairs(zeros, size); };
  // The free code after the last code's entry.
  std::vector<std::uint16_t> entries(4096 * 256, 0);  // (prefix, byte) -> code, 0 where none
  const auto last_free_code = [&entries](const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> made;
    std::uint32_t prefix = bytes[0], free_code = 258;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
      const std::uint32_t key = prefix << 8 | bytes[i];
      if (entries[key] != 0) {
        prefix = entries[key];
        continue;
      }
      entries[key] = static_cast<std::uint16_t>(free_code);
      made.push_back(key);
      prefix = bytes[i];
      if (++free_code == 4094) {
        for (const std::uint32_t k : made) entries[k] = 0;
        made.clear();
        free_code = 258;
      }
    }
    for (const std::uint32_t k : made) entries[k] = 0;
    return free_code + 1;
  };
  const std::uint32_t endings[] = {511, 512, 1023, 1024, 2047, 2048, 4093, 4094};
  std::vector<std::vector<std::uint8_t>> strips(8);
  int found = 0;
  for (std::size_t zeros = 1; zeros < size && found < 8; ++zeros) {
    std::vector<std::uint8_t> bytes = stream(zeros);
    const std::uint32_t ending = last_free_code(bytes);
    for (int e = 0; e < 8; ++e) {
      if (endings[e] == ending && strips[static_cast<std::size_t>(e)].empty()) {
        strips[static_cast<std::size_t>(e)] = bytes;
        ++found;
      }
    }
  }
  ASSERT_EQ(found, 8) << "a run of zeros for every ending";
  std::vector<std::uint8_t> band, expected;
  std::vector<std::size_t> expected_sizes;
  for (int k = 0; k < 16; ++k) {
    std::vector<std::uint8_t> rgb = rows_predicting(strips[static_cast<std::size_t>(k) % 8], N);
    const std::vector<std::uint8_t> strip = libtiff_strip(open_libtiff_compressor(N, 1).get(), rgb.data(), 1);
    expected.insert(expected.end(), strip.begin(), strip.end());
    expected_sizes.push_back(strip.size());
    for (std::size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
    band.insert(band.end(), rgb.begin(), rgb.end());
  }
  const encoder_ptr encoder = open_strip_encoder(N, true);
  ASSERT_NE(encoder, nullptr);
  const std::size_t capacity = strip_size_bound(N, 1);
  std::vector<std::uint8_t> out(16 * capacity);
  std::vector<std::size_t> sizes(16, 0);
  ASSERT_TRUE(encode_strips(encoder.get(), band.data(), 16, out.data(), capacity, sizes.data()));
  std::size_t at = 0;
  for (int k = 0; k < 16; ++k) {
    const std::size_t wanted = expected_sizes[static_cast<std::size_t>(k)];
    EXPECT_TRUE(sizes[static_cast<std::size_t>(k)] == wanted &&
                std::equal(expected.begin() + at, expected.begin() + at + wanted, out.begin() + k * capacity))
        << "strip " << k << ", ending at " << endings[k % 8];
    at += wanted;
  }
}

// The same picture as a BigTIFF: the same tags, and the same pixels read
// back through the image library and through libtiff itself.
TEST_F(InScratchDirectory, BigTiffReadsBackPixelForPixel) {
  const int N = 200;
  FIBITMAP* picture = square_picture(N, content::noise);
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), N, "classic.tif", false));
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), N, "big.tif", true));
  EXPECT_EQ(file_bytes("big.tif").substr(0, 4), std::string("II+\0", 4));

  FIBITMAP* back = read_picture("big.tif");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(packed_pixels(back) == packed_pixels(picture));
  FreeImage_Unload(back);

  TIFF* classic = TIFFOpen("classic.tif", "r");
  TIFF* big = TIFFOpen("big.tif", "r");
  ASSERT_NE(classic, nullptr);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(TIFFIsBigTIFF(big));
  for (const ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP, TIFFTAG_SUBFILETYPE}) {
    std::uint32_t a = 0, b = 1;
    EXPECT_EQ(TIFFGetField(classic, tag, &a), 1) << tag;
    EXPECT_EQ(TIFFGetField(big, tag, &b), 1) << tag;
    EXPECT_EQ(a, b) << tag;
  }
  for (const ttag_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_COMPRESSION, TIFFTAG_PREDICTOR,
                           TIFFTAG_PHOTOMETRIC, TIFFTAG_PLANARCONFIG, TIFFTAG_ORIENTATION, TIFFTAG_FILLORDER,
                           TIFFTAG_RESOLUTIONUNIT, TIFFTAG_SAMPLEFORMAT}) {
    std::uint16_t a = 0, b = 1;
    EXPECT_EQ(TIFFGetField(classic, tag, &a), 1) << tag;
    EXPECT_EQ(TIFFGetField(big, tag, &b), 1) << tag;
    EXPECT_EQ(a, b) << tag;
  }
  float resolution = 0;
  EXPECT_EQ(TIFFGetField(big, TIFFTAG_XRESOLUTION, &resolution), 1);
  EXPECT_EQ(resolution, 72.0f);
  // Row r of the file (0 at the top) is bitmap row N - r, in red-green-blue.
  std::vector<std::uint8_t> line(3 * N);
  for (int r = 0; r < N; ++r) {
    ASSERT_EQ(TIFFReadScanline(big, line.data(), static_cast<std::uint32_t>(r)), 1) << r;
    const BYTE* expected = FreeImage_GetScanLine(picture, N - 1 - r);
    for (int i = 0; i < 3 * N; i += 3) {
      ASSERT_EQ(line[i], expected[i + 2]) << r;
      ASSERT_EQ(line[i + 1], expected[i + 1]) << r;
      ASSERT_EQ(line[i + 2], expected[i]) << r;
    }
  }
  TIFFClose(classic);
  TIFFClose(big);
  FreeImage_Unload(picture);
}

// The file's bounds and its strips': a BigTIFF exactly when the file's
// bound passes 4 GiB, that bound above the picture's own bytes; libtiff's
// default strips of about 8 KiB in whole rows; a strip of noise (LZW's
// worst case) within its bound and larger than its raw bytes, its room
// checked to the byte.
TEST(ResultFile, BoundsOfTheFileAndItsStripsAndTheirRowsAreKept) {
  struct Row {
    int N;
    bool big;
  } rows[] = {{20, false}, {2700, false}, {21600, false}, {30860, false}, {30900, true}, {43200, true}, {65000, true}};
  for (const Row& r : rows) {
    EXPECT_EQ(needs_big_tiff(r.N), r.big) << r.N;
    EXPECT_GT(tiff_file_size_bound(r.N), 3ull * r.N * r.N) << r.N;
  }
  EXPECT_EQ(tiff_rows_per_strip(20), 136);
  EXPECT_EQ(tiff_rows_per_strip(2720), 1);
  EXPECT_EQ(tiff_rows_per_strip(2740), 1);
  EXPECT_EQ(tiff_rows_per_strip(200), 13);

  // Noise is LZW's worst case: it fits in its bound, and takes more than its
  // raw bytes (a room of the strip's own size would not do); the room is
  // checked to the byte.
  prepare_image_library();
  for (const int N : {20, 2740}) {
    FIBITMAP* noise = noise_picture(N, tiff_rows_per_strip(N), 8);
    const encoder_ptr encoder = open_strip_encoder(N, false);
    ASSERT_NE(encoder, nullptr);
    const std::size_t bound = strip_size_bound(N, tiff_rows_per_strip(N));
    std::vector<std::uint8_t> out(bound);
    const std::size_t size =
        encode_strip(encoder.get(), FreeImage_GetBits(noise), tiff_rows_per_strip(N), out.data(), bound);
    ASSERT_GT(size, 0u) << N;
    EXPECT_GT(size, 3u * N * tiff_rows_per_strip(N)) << N;
    EXPECT_EQ(encode_strip(encoder.get(), FreeImage_GetBits(noise), tiff_rows_per_strip(N), out.data(), size), size)
        << N;
    EXPECT_EQ(encode_strip(encoder.get(), FreeImage_GetBits(noise), tiff_rows_per_strip(N), out.data(), size - 1), 0u)
        << "a strip larger than its room must fail";
    FreeImage_Unload(noise);
  }
}

TEST_F(InScratchDirectory, SavedTiffReadsBackIdenticalAndLeavesNothingElse) {
  FIBITMAP* picture = noise_picture(60, 60, 3);
  write_file("grinten-x.tif", "an earlier result");
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), 60, "grinten-x.tif", false));
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-x.tif"});
  FIBITMAP* back = read_picture("grinten-x.tif");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(packed_pixels(back), packed_pixels(picture));
  FreeImage_Unload(back);
  FreeImage_Unload(picture);
}

TEST_F(InScratchDirectory, SaveOverADirectoryFailsAndLeavesNoFile) {
  FIBITMAP* picture = noise_picture(20, 20, 4);
  ASSERT_EQ(mkdir("grinten-d.tif", 0755), 0);
  EXPECT_FALSE(save_tiff(FreeImage_GetBits(picture), 20, "grinten-d.tif", false));
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-d.tif"});
  FreeImage_Unload(picture);
}

// A file size limit cuts the writes short midway (in the strips, and in the
// directory at the very end): the save must fail, leave no file, and keep
// the earlier result whole.
TEST_F(InScratchDirectory, SaveCutShortByAFileSizeLimitFailsAndKeepsTheEarlierFile) {
  FIBITMAP* picture = noise_picture(200, 200, 5);
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), 200, "whole.tif", false));
  const long whole = static_cast<long>(file_bytes("whole.tif").size());
  std::remove("whole.tif");
  for (const long limit : {16384L, whole - 20}) {
    write_file("grinten-y.tif", "an earlier result");
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit cap {};
      cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(limit);
      setrlimit(RLIMIT_FSIZE, &cap);
      // The writer's handle keeps libtiff's messages of the failed writes
      // to itself, whatever the process's handlers do.
      TIFFSetErrorHandler([](const char*, const char*, va_list) { _exit(2); });
      TIFFSetWarningHandler([](const char*, const char*, va_list) { _exit(2); });
      _exit(save_tiff(FreeImage_GetBits(picture), 200, "grinten-y.tif", false) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short save was reported as saved (1) or libtiff's message reached "
                                         "the process's handler (2), limit " << limit;
    EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-y.tif"});
    EXPECT_EQ(file_bytes("grinten-y.tif"), "an earlier result");
  }
  FreeImage_Unload(picture);
}

// A directory that cannot be written while the file itself takes every
// write: the save fails, no result is named and the earlier one stays.
TEST_F(InScratchDirectory, SaveWhoseDirectoryFailsKeepsTheEarlierFile) {
  FIBITMAP* picture = noise_picture(200, 200, 6);
  write_file("grinten-z.tif", "an earlier result");
  directory_refused = true;
  const bool saved = save_tiff(FreeImage_GetBits(picture), 200, "grinten-z.tif", false);
  directory_refused = false;
  EXPECT_FALSE(saved);
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-z.tif"});
  EXPECT_EQ(file_bytes("grinten-z.tif"), "an earlier result");
  FreeImage_Unload(picture);
}


}  // namespace
