#include "lanes/lanes.h"
#include "picture/picture_access.h"
#include "run/run.h"
#include "writing/writing.h"
#include "projection/van_der_grinten.h"
#include "reproject/reprojection.h"
#include "support/in_memory.h"
#include "support/reference.h"
#include "platform/memory.h"
#include "platform/threads.h"

#include "glibc_math.h"

#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <memory>
#include <string>
#include <vector>


namespace {

const double pi = 2 * std::acos(0.0);

// One inverse per call over points spread across the target square.
void BM_InverseVanDerGrinten(benchmark::State& state) {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> inside(-pi, pi);
  std::vector<double> xs(4096), ys(4096);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    xs[i] = inside(random);
    ys[i] = inside(random);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    double lon = 0, lat = 0;
    inverse_van_der_grinten(xs[i], ys[i], lon, lat);
    benchmark::DoNotOptimize(lon);
    benchmark::DoNotOptimize(lat);
    i = (i + 1) & 4095;
  }
}
BENCHMARK(BM_InverseVanDerGrinten);

// The workers a run's rule gives a pipeline of side N on `cpus` CPUs.
unsigned run_rule_workers(unsigned cpus, int N, int W, int H, const row_sink& sink) {
  return workers_within(plan_pipeline(N, W, H, sink.strips, most_workers_for_cpus(cpus, N)), least_workers_budget);
}

// The fill stage alone, per target pixel, at a given thread count
// (0 = every usable CPU), on a 2700 x 1350 source at scale 1.
void BM_Fill(benchmark::State& state) {
  const int W = 2700, H = 1350, N = 2700;
  const unsigned threads = static_cast<unsigned>(state.range(0));
  std::vector<std::uint8_t> source(static_cast<std::size_t>(3 * W) * H);
  std::mt19937 random(2);
  for (auto& byte : source) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> target(static_cast<std::size_t>(3 * N) * N);
  const std::vector<const std::uint8_t*> rows = row_table(source, W, H, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fill_in_memory(source_raster{rows.data(), W, H}, target.data(), N, threads));
  }
  state.counters["threads"] =
      threads == 0 ? run_rule_workers(cpus_this_process_may_use(), N, W, H, memory_sink(target.data(), N)) : threads;
  state.counters["ns_per_pixel"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * N * N, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Fill)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Labels the benchmark with the path's name, or skips it, naming the path
// and why, where the build or the processor has not got it.
bool on_path_or_skipped(vector_path path, benchmark::State& state) {
  if (!vector_path_available(path)) {
    state.SkipWithError((std::string(vector_path_name(path)) + " left out: " + why_left_out(path)).c_str());
    return false;
  }
  state.SetLabel(vector_path_name(path));
  return true;
}

// The fill on one thread per target pixel on each vector path but the one
// lane (the argument is the path's place in lanes/path_list.h), beside the time of its
// acos and cos alone for the same pixels, one at a time (BM_LibraryCalls)
// and on lanes (BM_LaneMath).
void BM_FillOnOnePath(benchmark::State& state) {
  const auto path = static_cast<vector_path>(state.range(0));
  if (!on_path_or_skipped(path, state)) return;
  const int W = 2700, H = 1350, N = 2700;
  // The source in memory as a run's window holds it: on large pages where
  // the system gives them.
  const std::size_t bytes = static_cast<std::size_t>(3 * W) * H;
  const std::unique_ptr<std::uint8_t[]> source(new std::uint8_t[bytes]);
  prefer_large_pages(source.get(), bytes);
  std::mt19937 random(2);
  for (std::size_t i = 0; i < bytes; ++i) source[i] = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> target(static_cast<std::size_t>(3 * N) * N);
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(H));
  for (int r = 1; r <= H; ++r) rows[static_cast<std::size_t>(r - 1)] = source.get() + (r - 1) * static_cast<std::size_t>(3 * W);
  use_vector_path(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fill_in_memory(source_raster{rows.data(), W, H}, target.data(), N, 1));
  }
  use_vector_path(usual_vector_path());
  state.counters["ns_per_pixel"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * N * N, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FillOnOnePath)->DenseRange(1, vector_path_count - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The arguments of acos that the inverse gives the pixels of every fifth
// row of an N x N grid (whose pixels stand for the rest).
std::vector<double> arc_cosine_arguments(int N) {
  std::vector<double> arguments;
  for (int j = 1; j <= N; j += 5) {
    for (int l = 1; l <= N; ++l) {
      arguments.push_back(reference_arc_cosine_argument(2 * (l - 0.5) * pi / N - pi, 2 * (j - 0.5) * pi / N - pi));
    }
  }
  return arguments;
}

// One acos and one cos for every target pixel of the same 2700 x 2700
// grid, with the arguments its inverse gives them (every fifth row, whose
// pixels stand for the rest), in a throughput loop on one thread.
void BM_LibraryCalls(benchmark::State& state) {
  const std::vector<double> arguments = arc_cosine_arguments(2700);
  const double pi_third = pi * 0.3333333333333333;
  for (auto _ : state) {
    double sum = 0.0;
    for (const double t : arguments) sum += glibc_cos(pi_third + glibc_acos(t) * 0.3333333333333333);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_pixel"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(arguments.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LibraryCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same acos and cos for the same arguments on lanes (acos_points and
// cos_points), per pixel, on each vector path but the one lane.
void BM_LaneMath(benchmark::State& state) {
  const auto path = static_cast<vector_path>(state.range(0));
  if (!on_path_or_skipped(path, state)) return;
  const std::vector<double> arguments = arc_cosine_arguments(2700);
  const double pi_third = pi * 0.3333333333333333;
  const int group = 64;  // as the grouped inverse takes them
  double angle[group];
  use_vector_path(path);
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t first = 0; first + group <= arguments.size(); first += group) {
      acos_points(arguments.data() + first, group, angle);
      for (double& a : angle) a = pi_third + a * 0.3333333333333333;
      cos_points(angle, group, angle);
      sum += angle[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  use_vector_path(usual_vector_path());
  state.counters["ns_per_pixel"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(arguments.size() / group * group),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LaneMath)->DenseRange(1, vector_path_count - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The result's strips compressed on one thread (the predictor, the channel
// swap and LZW, encode_strips, in bands of 16 strips as a run's workers
// make them), per input byte: a 2700 x 2700 result of the sample map where
// it is installed (of a smooth made-up map elsewhere), and of noise, LZW's
// worst case.
std::vector<std::uint8_t> result_of_sample_map(int N) {
  std::vector<std::uint8_t> target(static_cast<std::size_t>(3 * N) * N);
  prepare_image_library();
  FIBITMAP* map = FreeImage_Load(FIF_JPEG, "/usr/share/xplanet/images/earth.jpg", 0);
  if (map != nullptr && FreeImage_GetBPP(map) == 24) {
    const int W = static_cast<int>(FreeImage_GetWidth(map)), H = static_cast<int>(FreeImage_GetHeight(map));
    std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(H));
    for (int r = 0; r < H; ++r) rows[static_cast<std::size_t>(r)] = FreeImage_GetScanLine(map, H - 1 - r);
    fill_in_memory(source_raster{rows.data(), W, H}, target.data(), N, 0);
  } else {
    const int W = N, H = N / 2;
    std::vector<std::uint8_t> source(static_cast<std::size_t>(3 * W) * H);
    for (int row = 0; row < H; ++row) {
      for (int i = 0; i < 3 * W; ++i) {
        source[static_cast<std::size_t>(row) * 3 * W + i] = static_cast<std::uint8_t>((i / 3 + row * (i % 3 + 1)) / 8);
      }
    }
    fill_in_memory(source_raster{row_table(source, W, H, 0).data(), W, H}, target.data(), N, 0);
  }
  if (map != nullptr) FreeImage_Unload(map);
  return target;
}

void BM_StripCompression(benchmark::State& state) {
  const int N = 2700;
  std::vector<std::uint8_t> result;
  if (state.range(0) == 0) {
    result = result_of_sample_map(N);
  } else {
    result.resize(static_cast<std::size_t>(3 * N) * N);
    std::mt19937 random(5);
    for (auto& byte : result) byte = static_cast<std::uint8_t>(random());
  }
  const int rows = tiff_rows_per_strip(N);
  constexpr int band_strips = 16;
  const encoder_ptr encoder = open_strip_encoder(N, true);
  const std::size_t capacity = strip_size_bound(N, rows);
  std::vector<std::uint8_t> out(capacity * band_strips);
  std::size_t sizes[band_strips];
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (int first = 0; first < N; first += rows * band_strips) {
      const int count = std::min(rows * band_strips, N - first);
      if (!encode_strips(encoder.get(), result.data() + static_cast<std::size_t>(3 * N) * first, count, out.data(),
                         capacity, sizes)) {
        state.SkipWithError("a strip did not fit");
        return;
      }
      for (int k = 0; k < (count + rows - 1) / rows; ++k) compressed += sizes[k];
    }
    benchmark::DoNotOptimize(compressed);
  }
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations()) * 3.0 * N * N,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ratio"] = 3.0 * N * N / static_cast<double>(compressed);
}
BENCHMARK(BM_StripCompression)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Filling and compressing together, as a run does, per target pixel: the
// pipeline with the run's strip encoders (one per worker); the compressed
// strips are counted, not written, so the disk does not enter.
row_sink compressing_sink(int N, std::size_t& bytes) {
  row_sink sink = result_sink(N, nullptr);
  sink.write = [&bytes](const std::uint8_t*, std::size_t size) {
    bytes += size;
    return true;
  };
  return sink;
}

void BM_FillAndCompress(benchmark::State& state) {
  const int N = static_cast<int>(state.range(1));
  const int W = N, H = N / 2;
  const unsigned cpus = static_cast<unsigned>(state.range(0));
  const unsigned threads =
      run_rule_workers(cpus == 0 ? cpus_this_process_may_use() : cpus, N, W, H, result_sink(N, nullptr));
  std::vector<std::uint8_t> source(static_cast<std::size_t>(3 * W) * H);
  // A smooth picture, as maps are: LZW's speed depends on the content.
  for (int row = 0; row < H; ++row) {
    for (int i = 0; i < 3 * W; ++i) {
      source[static_cast<std::size_t>(row) * 3 * W + i] = static_cast<std::uint8_t>((i / 3 + row * (i % 3 + 1)) / 8);
    }
  }
  prepare_image_library();
  std::size_t bytes = 0;
  const row_sink rows = compressing_sink(N, bytes);
  const std::vector<const std::uint8_t*> table = row_table(source, W, H, 0);
  const fill_progress unseen{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(reproject_from_memory(source_raster{table.data(), W, H}, N, rows, threads, unseen));
  }
  state.counters["threads"] = threads;
  state.counters["ns_per_pixel"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * N * N, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// A 2700 x 1350 map at scale 1, and one four times its size, where the
// fixed costs of a call (threads, the window's first pages) weigh less.
BENCHMARK(BM_FillAndCompress)
    ->ArgsProduct({{1, 2, 4, 8, 0}, {2700, 5400}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
