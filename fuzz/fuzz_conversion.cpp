// libFuzzer harness: the whole conversion run, fed with the bytes of a
// picture file.
//
// Each input is written to a file in a private scratch directory, which is
// also the current directory, so the result is saved there too. The console
// goes to /dev/null. Inputs whose header claims more than 4 million pixels
// are passed over: the run itself handles them, but decoding them costs the
// fuzzer seconds and gigabytes per input without reaching other code.
//
// Memory running out is fuzzed too: for one input in three (by its size),
// every C++ allocation from the n-th on fails, n taken from the input's
// last bytes, on whichever thread it falls, so that a lack of memory meets
// the run at every step and must end in its message.
#include "cli/conversion_run.h"
#include "picture/picture_access.h"
#include "support/refused_allocations.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t largest_pixel_count = 4u << 20;

// Header-only look at the input: its claimed width times height, or 0.
std::uint64_t claimed_pixels(const char* path) {
  const opened_picture opened = open_source_picture(path);
  if (opened.outcome != source_outcome::ready) return 0;
  const picture_size size = size_of(opened.source.get());
  return static_cast<std::uint64_t>(size.W) * static_cast<std::uint64_t>(size.H);
}

// The CPUs this process may use, and the one it started on: parallel
// fuzzing processes start on different CPUs, and each keeps to the ones
// from its own on.
cpu_set_t allowed_cpus;
int home_cpu = -1;

void note_cpus() {
  CPU_ZERO(&allowed_cpus);
  if (sched_getaffinity(0, sizeof allowed_cpus, &allowed_cpus) != 0) CPU_ZERO(&allowed_cpus);
  home_cpu = sched_getcpu();
}

// Runs the next input on `count` CPUs from the home one on: one, so that the
// fill walks in the calling thread alone; or three, so that the threaded
// pipeline runs (workers that fill and compress, TIFF units decoded through
// several libtiff handles at once, a JPEG's decoder on a thread of its own,
// the writer taking the strips in order).
void use_cpus(int count) {
  if (home_cpu < 0) return;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int step = 0; step < CPU_SETSIZE && taken < count; ++step) {
    const int cpu = (home_cpu + step) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed_cpus)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (taken > 0) sched_setaffinity(0, sizeof chosen, &chosen);
}

// Done at the first input rather than at start-up, so that a parent process
// that only spawns parallel workers keeps its own directory and console.
void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  note_cpus();
  static char directory[] = "/tmp/kvadrakart-fuzz-XXXXXX";
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0) std::abort();
  // The scratch directory goes when the process ends normally (libFuzzer
  // exits when its time is up); after a crash it stays, with the input.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  });
  const int nowhere = open("/dev/null", O_WRONLY);
  if (nowhere < 0 || dup2(nowhere, 1) < 0) std::abort();
  prepare_image_library();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_up_once();
  std::FILE* input = std::fopen("input.tif", "wb");
  if (input == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, input) != size) std::abort();
  if (std::fclose(input) != 0) std::abort();
  if (claimed_pixels("input.tif") > largest_pixel_count) return 0;
  // One CPU or three by the parity of the input's size, so that the fuzzer
  // explores the run in one thread and the threaded pipeline alike.
  use_cpus(size % 2 == 0 ? 1 : 3);
  if (size % 3 == 0 && size >= 2) {
    refuse_allocations_after((data[size - 1] | data[size - 2] << 8) % 2000);
  }
  convert_picture("input.tif", "4");
  refuse_allocations_after(-1);
  return 0;
}
