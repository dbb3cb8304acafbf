// Shows that the tool's strip compressor makes, strip for strip, the bytes
// libtiff's own LZW with the horizontal predictor makes of the same rows.
//
//   kvadrakart_strip_check RESULT.tif...
//
// Each strip of each result (a square 24-bit TIFF such as the tool writes)
// is decoded through libtiff, compressed by libtiff (libtiff_strip) and by
// encode_strip, and the two are
// compared byte for byte; the strips are shared among every usable CPU.
// Prints the strips and bytes compared, the strips that differ and each
// compressor's CPU time per input byte; exits 0 only when no strip differs.
#include "picture/picture_access.h"
#include "writing/writing.h"
#include "platform/threads.h"
#include "support/in_memory.h"

#include <tiffio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct tally {
  std::atomic<std::uint64_t> strips{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> differing{0};
  std::atomic<std::uint64_t> libtiff_ns{0};
  std::atomic<std::uint64_t> ours_ns{0};
};

// Checks the strips next.fetch_add() hands out, until none are left.
bool check_strips(const char* path, std::atomic<std::uint32_t>& next, tally& counts) {
  TIFF* in = TIFFOpen(path, "r");
  if (in == nullptr) return false;
  std::uint32_t N = 0, rows_per_strip = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &N);
  TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  const std::uint32_t strips = TIFFNumberOfStrips(in);
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(N);
  std::vector<std::uint8_t> rgb(row_bytes * rows_per_strip), bgr(rgb.size());
  std::vector<std::uint8_t> ours(strip_size_bound(static_cast<int>(N), static_cast<int>(rows_per_strip)));
  const encoder_ptr encoder = open_strip_encoder(static_cast<int>(N), false);
  const libtiff_compressor_ptr reference = open_libtiff_compressor(static_cast<int>(N), static_cast<int>(rows_per_strip));
  bool ok = encoder != nullptr && reference != nullptr;
  for (std::uint32_t s = next.fetch_add(1); ok && s < strips; s = next.fetch_add(1)) {
    const tmsize_t size = TIFFReadEncodedStrip(in, s, rgb.data(), static_cast<tmsize_t>(rgb.size()));
    if (size <= 0 || static_cast<std::size_t>(size) % row_bytes != 0) {
      ok = false;
      break;
    }
    const int rows = static_cast<int>(static_cast<std::size_t>(size) / row_bytes);
    for (tmsize_t i = 0; i < size; i += 3) {
      bgr[i] = rgb[i + 2];
      bgr[i + 1] = rgb[i + 1];
      bgr[i + 2] = rgb[i];
    }
    const double a = cpu_seconds();
    const std::vector<std::uint8_t> theirs = libtiff_strip(reference.get(), rgb.data(), rows);
    const double b = cpu_seconds();
    const std::size_t made = encode_strip(encoder.get(), bgr.data(), rows, ours.data(), ours.size());
    const double c = cpu_seconds();
    counts.libtiff_ns += static_cast<std::uint64_t>((b - a) * 1e9);
    counts.ours_ns += static_cast<std::uint64_t>((c - b) * 1e9);
    counts.strips += 1;
    counts.bytes += static_cast<std::uint64_t>(size);
    if (theirs.empty() || made != theirs.size() || std::memcmp(ours.data(), theirs.data(), made) != 0) {
      if (counts.differing++ < 5) {
        std::printf("%s: strip %u differs (%zu bytes against libtiff's %zu)\n", path, s, made, theirs.size());
      }
    }
  }
  TIFFClose(in);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RESULT.tif...\n", argv[0]);
    return 2;
  }
  bool ok = true;
  for (int f = 1; f < argc; ++f) {
    tally counts;
    std::atomic<std::uint32_t> next{0};
    std::atomic<bool> read_whole{true};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < cpus_this_process_may_use(); ++t) {
      threads.emplace_back([&] {
        if (!check_strips(argv[f], next, counts)) read_whole = false;
      });
    }
    for (auto& thread : threads) thread.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(counts.bytes.load());
    std::printf("%s: %llu strips, %.0f bytes, %llu differing%s; libtiff %.2f ns a byte, ours %.2f (%.1f s)\n", argv[f],
                static_cast<unsigned long long>(counts.strips.load()), bytes,
                static_cast<unsigned long long>(counts.differing.load()), read_whole ? "" : ", NOT READ WHOLE",
                static_cast<double>(counts.libtiff_ns.load()) / bytes, static_cast<double>(counts.ours_ns.load()) / bytes,
                wall);
    ok = ok && read_whole && counts.differing == 0;
  }
  return ok ? 0 : 1;
}
