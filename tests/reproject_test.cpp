#include "lanes/lanes.h"
#include "reproject/reprojection.h"
#include "writing/writing.h"

#include "support/in_memory.h"
#include "support/refused_allocations.h"
#include "support/reference.h"

#include <FreeImage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const double pi = 2 * std::acos(0.0);

// A source in memory whose pixel (row, column) holds blue = column,
// green = row and red = column + row, with rows of 3 W + pad bytes.
std::vector<std::uint8_t> coded_source(int W, int H, int pad) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(3 * W + pad) * H, 0);
  for (int row = 1; row <= H; ++row) {
    for (int column = 1; column <= W; ++column) {
      std::uint8_t* pixel = bytes.data() + (row - 1) * (3 * W + pad) + (column - 1) * 3;
      pixel[0] = static_cast<std::uint8_t>(column);
      pixel[1] = static_cast<std::uint8_t>(row);
      pixel[2] = static_cast<std::uint8_t>(column + row);
    }
  }
  return bytes;
}

std::vector<std::uint8_t> noise_source(int W, int H, int pad, unsigned seed) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(3 * W + pad) * H);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Runs the fill with the given thread count, noting the progress it reports.
struct fill_run {
  pipeline_result result;
  std::vector<int> progress;
  std::vector<std::uint8_t> target;
  bool complete() const { return result.outcome == pipeline_outcome::complete; }
};

fill_run run_fill(const std::vector<std::uint8_t>& source, int W, int H, int pad, int N, unsigned threads) {
  fill_run run{{}, {}, std::vector<std::uint8_t>(static_cast<std::size_t>(N) * N * 3, 0xEE)};
  const std::vector<const std::uint8_t*> rows = row_table(source, W, H, pad);
  run.result = fill_in_memory(source_raster{rows.data(), W, H}, run.target.data(), N, threads, &run.progress);
  return run;
}

// The progress of a whole fill: 0 as the work begins, then rising counts of
// rows written, ending at N.
void expect_whole_progress(const std::vector<int>& progress, int N) {
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), N);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()) &&
              std::adjacent_find(progress.begin(), progress.end()) == progress.end());
}

TEST(Reprojection, WorkedExamplePixelByPixel) {
  const auto source = coded_source(40, 20, 0);
  const fill_run run = run_fill(source, 40, 20, 0, 20, 1);
  ASSERT_TRUE(run.complete());
  struct Pixel {
    int row, column;
    int blue, green, red;
  } pixels[] = {{11, 11, 21, 11, 32}, {1, 1, 30, 2, 33}, {2, 5, 38, 1, 39}};
  for (const Pixel& p : pixels) {
    const std::uint8_t* at = run.target.data() + (p.row - 1) * 60 + (p.column - 1) * 3;
    EXPECT_EQ(at[0], p.blue) << p.row << "," << p.column;
    EXPECT_EQ(at[1], p.green) << p.row << "," << p.column;
    EXPECT_EQ(at[2], p.red) << p.row << "," << p.column;
  }
}

// Same bytes as a plain one-thread evaluation of the formulas, for every
// thread count, with and without row padding, and every byte written: noise
// of several shapes, and a real map (Debian's 2048 x 1024 Earth) at scale 1.
TEST(Reprojection, SameBytesAsThePlainWalkForEveryThreadCount) {
  struct Shape {
    int W, H, pad, N;
    bool real_map;
  } shapes[] = {{40, 20, 0, 20, false}, {90, 45, 2, 40, false}, {400, 200, 0, 200, false}, {202, 101, 2, 100, false},
                {2048, 1024, 0, 2040, true}};
  for (const Shape& s : shapes) {
    std::vector<std::uint8_t> source = noise_source(s.W, s.H, s.pad, static_cast<unsigned>(s.W));
    if (s.real_map) {
      FIBITMAP* map = FreeImage_Load(FIF_JPEG, "/usr/share/xplanet/images/earth.jpg", 0);
      if (map == nullptr) continue;  // no sample map here (package xplanet-images)
      ASSERT_EQ(FreeImage_GetPitch(map), 3u * s.W);
      const std::uint8_t* bits = FreeImage_GetBits(map);
      source.assign(bits, bits + static_cast<std::size_t>(3 * s.W) * s.H);
      FreeImage_Unload(map);
    }
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(s.N) * s.N * 3, 0x11);
    ASSERT_TRUE(reference_fill(source.data(), s.W, s.H, s.pad, expected.data(), s.N));
    for (unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
      const fill_run run = run_fill(source, s.W, s.H, s.pad, s.N, threads);
      ASSERT_TRUE(run.complete());
      expect_whole_progress(run.progress, s.N);
      EXPECT_TRUE(run.target == expected) << s.W << "x" << s.H << " N=" << s.N << ", " << threads << " threads";
    }
  }
}

// A sink that records what reaches it: each strip's first file row and rows
// (encoded on any worker, some of them late), the order of the writes, and
// which thread used each worker's encoder.
struct recording_sink {
  int N;
  int rows_per_strip;
  int fail_at_write;  // the write that fails (counted from 0), or -1
  std::mutex mutex;
  std::vector<std::uint8_t> target;  // rows as written, bottom row first
  std::vector<int> written_rows;     // first file row of each strip, in write order
  std::vector<std::set<std::thread::id>> encoder_users;  // of each encoder made, the threads that used it
  int writes = 0;
};

std::size_t record_strip(recording_sink& sink, std::size_t encoder, int first_file_row, const std::uint8_t* rows,
                         int row_count, std::uint8_t* out) {
  if ((first_file_row / sink.rows_per_strip) % 5 == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // a late strip
  }
  const std::size_t bytes = 3 * static_cast<std::size_t>(sink.N) * row_count;
  std::memcpy(out, &first_file_row, sizeof first_file_row);
  std::memcpy(out + sizeof first_file_row, rows, bytes);
  {
    const std::lock_guard<std::mutex> lock(sink.mutex);
    sink.encoder_users[encoder].insert(std::this_thread::get_id());
  }
  return sizeof first_file_row + bytes;
}

bool write_recorded(recording_sink& sink, const std::uint8_t* bytes, std::size_t size) {
  if (sink.writes++ == sink.fail_at_write) {
    return false;
  }
  int first_file_row = 0;
  std::memcpy(&first_file_row, bytes, sizeof first_file_row);
  sink.written_rows.push_back(first_file_row);
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(sink.N);
  const std::size_t rows = (size - sizeof first_file_row) / row_bytes;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t target_row = static_cast<std::size_t>(sink.N - 1 - first_file_row) - r;
    std::memcpy(sink.target.data() + target_row * row_bytes, bytes + sizeof first_file_row + r * row_bytes,
                row_bytes);
  }
  return true;
}

row_sink recorded_by(recording_sink& sink) {
  const auto encoder_for_worker = [&sink](bool) -> strip_encoder_of_worker {
    const std::size_t encoder = sink.encoder_users.size();
    sink.encoder_users.emplace_back();
    return strip_by_strip(
        [&sink, encoder](int first_file_row, const std::uint8_t* rows, int row_count, std::uint8_t* out) {
          return record_strip(sink, encoder, first_file_row, rows, row_count, out);
        },
        sink.rows_per_strip, 4 + 3 * static_cast<std::size_t>(sink.N) * sink.rows_per_strip, sink.N);
  };
  return row_sink{{sink.rows_per_strip, 4 + 3 * static_cast<std::size_t>(sink.N) * sink.rows_per_strip, 0},
                  encoder_for_worker,
                  [&sink](const std::uint8_t* bytes, std::size_t size) { return write_recorded(sink, bytes, size); }};
}

// The progress as the run is told it: begin, the running counts.
struct progress_record {
  int begun = 0;
  std::vector<int> counts;
};

fill_progress recorded_progress(progress_record& record) {
  return fill_progress{[&record] { ++record.begun; }, [&record](int rows) { record.counts.push_back(rows); }};
}

// Strips reach the writer in file order, each once, with the rows of the
// plain evaluation, whatever the thread count and however late some strips
// are. The pipeline makes one encoder for each worker and each is used by
// one thread alone. The progress begins once and counts up to N.
TEST(Pipeline, StripsAreWrittenInFileOrderWithThePlainBytes) {
  const int W = 400, H = 200, N = 200, rows_per_strip = 3;
  const auto source = noise_source(W, H, 0, 5);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(N) * N * 3);
  ASSERT_TRUE(reference_fill(source.data(), W, H, 0, expected.data(), N));
  for (unsigned threads : {1u, 2u, 3u, 16u}) {
    recording_sink recorded{N, rows_per_strip, -1, {}, std::vector<std::uint8_t>(expected.size(), 0xEE), {}, {}, 0};
    progress_record progress;
    const std::vector<const std::uint8_t*> rows = row_table(source, W, H, 0);
    const pipeline_result result = reproject_from_memory(source_raster{rows.data(), W, H}, N, recorded_by(recorded),
                                                         threads, recorded_progress(progress));
    ASSERT_EQ(result.outcome, pipeline_outcome::complete) << threads;
    EXPECT_TRUE(result.began);
    EXPECT_EQ(progress.begun, 1);
    ASSERT_FALSE(progress.counts.empty());
    EXPECT_TRUE(std::is_sorted(progress.counts.begin(), progress.counts.end()));
    EXPECT_EQ(progress.counts.back(), N);
    std::vector<int> in_order;
    for (int row = 0; row < N; row += rows_per_strip) in_order.push_back(row);
    EXPECT_EQ(recorded.written_rows, in_order) << threads;
    EXPECT_TRUE(recorded.target == expected) << threads;
    EXPECT_EQ(recorded.encoder_users.size(), threads);
    for (const auto& users : recorded.encoder_users) EXPECT_LE(users.size(), 1u) << threads;
  }
}

// A write that fails midway stops the pipeline: nothing is written after
// it, the progress stops short, and the outcome says so (the
// run then reports the failed save).
TEST(Pipeline, AFailingStripWriteStopsTheWork) {
  const int W = 400, H = 200, N = 200;
  const auto source = noise_source(W, H, 0, 6);
  for (unsigned threads : {1u, 4u}) {
    recording_sink recorded{N, 1, 60, {}, std::vector<std::uint8_t>(3 * N * N), {}, {}, 0};
    progress_record progress;
    const std::vector<const std::uint8_t*> rows = row_table(source, W, H, 0);
    const pipeline_result result = reproject_from_memory(source_raster{rows.data(), W, H}, N, recorded_by(recorded),
                                                         threads, recorded_progress(progress));
    EXPECT_EQ(result.outcome, pipeline_outcome::sink_failed) << threads;
    EXPECT_TRUE(result.began) << threads;
    EXPECT_EQ(recorded.writes, 61) << threads;
    // 60 of the 200 rows reached the file, and no more were counted.
    EXPECT_EQ(progress.begun, 1);
    EXPECT_TRUE(progress.counts.empty() || progress.counts.back() <= 60) << threads;
  }
}

// An encoder that cannot be made ends the fill before it begins.
TEST(Pipeline, AnEncoderThatCannotBeMadeEndsTheFillBeforeItBegins) {
  const int W = 40, H = 20, N = 20;
  const auto source = noise_source(W, H, 0, 7);
  const std::vector<const std::uint8_t*> rows = row_table(source, W, H, 0);
  for (unsigned threads : {1u, 3u}) {
    int made = 0;
    const row_sink refusing{{1, 4 + 3 * N, 0},
                            [&made](bool) -> strip_encoder_of_worker {
                              if (made++ == 1) return {};
                              return [](int, const std::uint8_t*, int row_count, std::uint8_t*, std::size_t* sizes) {
                                std::fill(sizes, sizes + row_count, std::size_t{1});
                                return true;
                              };
                            },
                            [](const std::uint8_t*, std::size_t) { return true; }};
    progress_record progress;
    const pipeline_result result =
        reproject_from_memory(source_raster{rows.data(), W, H}, N, refusing, threads, recorded_progress(progress));
    EXPECT_EQ(result.outcome, threads == 1 ? pipeline_outcome::complete : pipeline_outcome::no_memory) << threads;
    EXPECT_EQ(progress.begun, threads == 1 ? 1 : 0) << threads;
    EXPECT_EQ(result.began, threads == 1) << threads;
  }
}

// The grids of real maps on every vector path: every pixel of N = 2700
// and, of N = 21600 and 1998, rows spread over the whole height (the first
// and last among them), and a grid of 7 (lanes past the row's end), all
// equal to the plain evaluation.
TEST(Reprojection, LargeGridsGiveThePlainBytesOnEveryVectorPath) {
  struct Grid {
    int N;
    int every;  // rows compared: 1, every, 2 every, ... and the last ones
  } grids[] = {{2700, 1}, {21600, 397}, {1998, 211}, {7, 1}};
  // The source's size is the map's business, not the grid's: one of
  // 2000 x 1000 serves every grid.
  const int W = 2000, H = 1000;
  const auto source = noise_source(W, H, 0, 31);
  for (const vector_path path : available_vector_paths()) {
    use_vector_path(path);
    const char* name = vector_path_name(path);
    for (const Grid& g : grids) {
      const column_plan columns = plan_columns(g.N);
      const std::vector<const std::uint8_t*> rows = row_table(source, W, H, 0);
      const fill_job job{source_raster{rows.data(), W, H}, g.N, &columns, 1, H};
      std::vector<double> scratch(fill_scratch_size(columns));
      std::vector<std::uint8_t> ours(3 * static_cast<std::size_t>(g.N)), plain(ours.size());
      long rows_differing = 0;
      for (int j = 1; j <= g.N;
           j += (j > g.N - 3 || g.every == 1) ? 1 : (j + g.every > g.N - 2 ? g.N - 2 - j : g.every)) {
        ASSERT_EQ(fill_row(job, j, ours.data(), scratch.data()).outcome, fill_outcome::complete);
        ASSERT_TRUE(reference_fill_row(source.data(), W, H, 0, plain.data(), g.N, j));
        if (ours != plain && ++rows_differing <= 3) ADD_FAILURE() << name << ", N = " << g.N << ", row " << j;
      }
      EXPECT_EQ(rows_differing, 0) << name << ", N = " << g.N;
    }
  }
  use_vector_path(usual_vector_path());
}

// The vector paths read a source pixel and the bytes after it at once
// where those stay in its row: with each row in an allocation of exactly
// its own 3 W bytes, a read past a row's end is caught by the sanitized
// build. Every row of a grid whose lanes meet the last columns at both
// edges of the disc and in the corners, on every path, equal to the plain
// evaluation.
TEST(Reprojection, ReadsStayWithinEachSourceRow) {
  const int W = 600, H = 300, N = 640;
  const auto source = noise_source(W, H, 0, 7);
  std::vector<std::vector<std::uint8_t>> own_rows;
  std::vector<const std::uint8_t*> rows;
  for (int r = 0; r < H; ++r) {
    const auto row = source.begin() + static_cast<std::ptrdiff_t>(r) * 3 * W;
    own_rows.emplace_back(row, row + 3 * W);
  }
  for (const auto& row : own_rows) rows.push_back(row.data());
  const column_plan columns = plan_columns(N);
  std::vector<double> scratch(fill_scratch_size(columns));
  std::vector<std::uint8_t> ours(3 * static_cast<std::size_t>(N)), plain(ours.size());
  for (const vector_path path : available_vector_paths()) {
    use_vector_path(path);
    const fill_job job{source_raster{rows.data(), W, H}, N, &columns, 1, H};
    int rows_differing = 0;
    for (int j = 1; j <= N; ++j) {
      ASSERT_EQ(fill_row(job, j, ours.data(), scratch.data()).outcome, fill_outcome::complete);
      ASSERT_TRUE(reference_fill_row(source.data(), W, H, 0, plain.data(), N, j));
      if (ours != plain) ++rows_differing;
    }
    EXPECT_EQ(rows_differing, 0) << vector_path_name(path);
  }
  use_vector_path(usual_vector_path());
}

// About half the columns of the usual grids reuse their mirror's inverse,
// which holds because the plain formulas give such a column exactly its
// mirror's latitude and negated longitude, bit for bit: checked in rows
// over the whole height.
TEST(Reprojection, MirroredColumnsTakeTheirMirrorsInverseNegated) {
  for (const int N : {20, 2700, 21600}) {
    const column_plan columns = plan_columns(N);
    int mirrored = 0;
    for (int l = 1; l <= N; ++l) {
      if (columns.mirrored[l - 1] == 0) continue;
      ++mirrored;
      for (const int j : {1, N / 3, N / 2, N / 2 + 1, N - 7, N}) {
        const double y = grid_coordinate(j, N);
        double lon = 0, lat = 0, mirror_lon = 0, mirror_lat = 0;
        reference_inverse(grid_coordinate(l, N), y, lon, lat);
        reference_inverse(grid_coordinate(N + 1 - l, N), y, mirror_lon, mirror_lat);
        EXPECT_TRUE(std::memcmp(&lat, &mirror_lat, sizeof lat) == 0) << N << ": column " << l << ", row " << j;
        // The same magnitude, the other sign (a zero's sign aside, which the
        // fill makes +0 for every column alike).
        EXPECT_EQ(lon, -mirror_lon) << N << ": column " << l << ", row " << j;
      }
    }
    EXPECT_GT(mirrored, N / 5) << N;
  }
}

// A corner pixel lies outside the disc and shows the far side of the
// 180th meridian; the half-pixel strip left of column 1's centre takes
// column 1 alone.
TEST(Reprojection, CornersWrapAcrossTheMeridian) {
  const auto source = coded_source(40, 20, 0);
  const fill_run run = run_fill(source, 40, 20, 0, 20, 1);
  const std::uint8_t* bottom_left = run.target.data();
  const std::uint8_t* bottom_right = run.target.data() + 19 * 3;
  EXPECT_GT(bottom_left[0], 20) << "left corner shows eastern columns";
  EXPECT_LE(bottom_right[0], 20) << "right corner shows western columns";
}

// The range guards: a position outside the source stops the fill with its
// outcome and pixel, whatever the thread count, and nothing is counted as
// written. (The source's width stands in for a bad position: 0 puts every
// column after the last one, a negative width every column before the first.)
TEST(Reprojection, RangeFailuresEndTheFillWithThePixel) {
  const auto source = coded_source(40, 20, 0);
  for (unsigned threads : {1u, 4u}) {
    for (const auto& [W, outcome] : {std::pair{0, fill_outcome::above_range}, std::pair{-40, fill_outcome::below_range}}) {
      const fill_run run = run_fill(source, W, 20, 0, 20, threads);
      EXPECT_EQ(run.result.outcome, pipeline_outcome::out_of_range) << threads;
      EXPECT_EQ(run.result.fill.outcome, outcome) << threads;
      EXPECT_EQ(run.result.fill.column, 1) << threads;
      EXPECT_TRUE(run.result.fill.row >= 1 && run.result.fill.row <= 20) << run.result.fill.row;
      if (threads == 1) {
        EXPECT_EQ(run.result.fill.row, 20) << "the file's first row is the picture's top row";
      }
      EXPECT_EQ(run.progress, std::vector<int>{0});
    }
  }
}


// ---- A streamed source ----------------------------------------------------------

// A source decoded from memory, unit by unit: it notes every row buffer the
// window hands it (their number is the window's size) and how far ahead of
// the fill it was let run.
struct counting_feed {
  const std::vector<std::uint8_t>* source;  // rows of 3 W bytes, row 1 (the bottom) first
  int W, H, unit_rows;
  std::mutex mutex;
  std::set<const std::uint8_t*> buffers;
  int units_decoded = 0;
};

unit_decoding decode_from_memory(counting_feed& feed, int unit, std::uint8_t* const* rows) {
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(feed.W);
  const int first = unit * feed.unit_rows;
  const int count = std::min(feed.unit_rows, feed.H - first);
  for (int r = 0; r < count; ++r) {
    const int bottom_based = feed.H - (first + r);  // file row f is source row H - f
    std::memcpy(rows[r], feed.source->data() + (bottom_based - 1) * row_bytes, row_bytes);
  }
  const std::lock_guard<std::mutex> lock(feed.mutex);
  for (int r = 0; r < count; ++r) feed.buffers.insert(rows[r]);
  ++feed.units_decoded;
  return unit_decoding::decoded;
}

source_feed fed_from(counting_feed& feed, bool parallel) {
  return source_feed{feed.W, feed.H, feed.unit_rows, parallel,
                     [&feed](int unit, std::uint8_t* const* rows) { return decode_from_memory(feed, unit, rows); }};
}

// Across sizes and scales, a streamed fill reads only rows its window holds
// (else the range guard would end it, or a row reused for a later one would
// change the bytes) and gives the plain evaluation's bytes at 1, 2, 3 and
// 16 threads, with units decoded in order or several at once. The window
// holds as many rows as its budget pays for, never fewer than one band's
// rows and a unit, never more than its workers can use (nor the source):
// a budget of nothing, one of a few rows more than that, and one that
// holds the source whole.
TEST(StreamedSource, EveryRowReadLiesInTheWindowOfItsBudget) {
  struct Shape {
    int H, N, unit_rows;
  } shapes[] = {{10, 20, 16}, {20, 20, 1}, {40, 20, 3}, {100, 40, 16}, {250, 200, 7},
                {100, 200, 32}, {500, 1000, 16}, {1000, 1000, 16}, {2000, 1000, 64}};
  for (const Shape& s : shapes) {
    const int W = 2 * s.H;
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(W);
    const auto source = noise_source(W, s.H, 0, static_cast<unsigned>(s.N + s.H));
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(s.N) * s.N * 3);
    ASSERT_TRUE(reference_fill(source.data(), W, s.H, 0, expected.data(), s.N));
    for (const unsigned threads : {1u, 2u, 3u, 16u}) {
      // The rows of the memory sink's plan (strips of one row).
      const pipeline_plan plan = plan_pipeline(s.N, W, s.H, strip_layout{1, 1, 0}, threads);
      const auto least = static_cast<int>(costs_of(plan, threads, s.unit_rows).least_window / row_bytes);
      const int budgeted[] = {0, std::min(s.H, least + 5), s.H};
      for (const int rows : budgeted) {
        for (const bool parallel : {false, true}) {
          const int ample = ample_window_rows(s.H, s.unit_rows, plan.needs, threads, parallel);
          counting_feed feed{&source, W, s.H, s.unit_rows, {}, {}, 0};
          std::vector<std::uint8_t> target(expected.size(), 0xEE);
          std::vector<int> progress;
          const pipeline_result result = fill_stream_in_memory(fed_from(feed, parallel), target.data(), s.N,
                                                               threads, &progress, rows * row_bytes + row_bytes / 2);
          const std::string name = std::to_string(W) + " x " + std::to_string(s.H) + " to N = " +
                                   std::to_string(s.N) + ", " + std::to_string(threads) + " threads" +
                                   (parallel ? ", parallel units" : "") + ", budget of " + std::to_string(rows) +
                                   " rows";
          ASSERT_EQ(result.outcome, pipeline_outcome::complete) << name;
          EXPECT_TRUE(target == expected) << name;
          expect_whole_progress(progress, s.N);
          EXPECT_EQ(feed.units_decoded, (s.H + s.unit_rows - 1) / s.unit_rows) << name;
          EXPECT_EQ(static_cast<int>(feed.buffers.size()), std::max(least, std::min(rows, ample))) << name;
        }
      }
    }
  }
}

// A band starts only once every row it reads is decoded. A row not yet
// decoded has no place in the window (its row pointer is null), so a band
// started too early ends the process: each run is made in a child process,
// and a child ended by a signal fails the test with that meaning. One
// thread (which decodes only what the next band needs, so that every band
// is judged as its last row's unit is due) and three, one-row and
// three-row units, the least window.
TEST(StreamedSourceDeathTest, ABandStartsOnlyOnceEveryRowItReadsIsDecoded) {
  // The child forked as it stands (its threads are its own, made after the
  // fork): a style that starts the test program again cannot under an
  // emulator that runs it for another processor.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto runs_whole = [] {
    for (const int H : {100, 250}) {
      const int W = 2 * H;
      const std::size_t row_bytes = 3 * static_cast<std::size_t>(W);
      const auto source = noise_source(W, H, 0, static_cast<unsigned>(H));
      std::vector<std::uint8_t> expected(static_cast<std::size_t>(W) * W * 3);
      if (!reference_fill(source.data(), W, H, 0, expected.data(), W)) std::exit(2);
      for (const unsigned threads : {1u, 3u}) {
        for (const int unit_rows : {1, 3}) {
          counting_feed feed{&source, W, H, unit_rows, {}, {}, 0};
          std::vector<std::uint8_t> target(expected.size(), 0xEE);
          const pipeline_result result =
              fill_stream_in_memory(fed_from(feed, false), target.data(), W, threads, nullptr, row_bytes / 2);
          if (result.outcome != pipeline_outcome::complete || target != expected) std::exit(1);
        }
      }
    }
    std::exit(0);
  };
  EXPECT_EXIT(runs_whole(), testing::ExitedWithCode(0), "")
      << "a band read a row its window had not decoded yet (a signal ended the run), or the run ended otherwise "
         "(status 1) or wrote other bytes (status 1)";
}

// The rows one band needs at a time, which the window must hold: from
// N = 1000 on, within a fifth of the source, for the sinks and worker
// counts of real runs (the result file's own strips).
TEST(StreamedSource, ABandNeedsAtMostAFifthOfTheSource) {
  for (const int N : {1000, 2000, 2720, 8000, 21600}) {
    for (const int H : {N / 2, N, 2 * N}) {
      for (const unsigned workers : {1u, 2u, 15u, 16u}) {
        const int rows_per_strip = tiff_rows_per_strip(N);
        const row_sink sink{{rows_per_strip, strip_size_bound(N, rows_per_strip), 0}, {}, {}};
        const pipeline_plan plan = plan_pipeline(N, 2 * H, H, sink.strips, workers);
        const std::uint64_t least_rows = costs_of(plan, workers, 1).least_window / (3 * 2 * static_cast<std::uint64_t>(H));
        EXPECT_LE(static_cast<int>(least_rows) - 2, H / 5)
            << "N = " << N << ", H = " << H << ", " << workers << " workers";
      }
    }
  }
}

// A unit that cannot be decoded ends the fill, whatever the thread count:
// damaged data as damaged, a decoder's lack of memory as a lack of memory.
TEST(StreamedSource, AnUndecodableUnitEndsTheFill) {
  const int W = 400, H = 200, N = 200;
  const auto source = noise_source(W, H, 0, 3);
  for (const auto& [failure, outcome] : {std::pair{unit_decoding::damaged, pipeline_outcome::source_damaged},
                                         std::pair{unit_decoding::no_memory, pipeline_outcome::no_memory}}) {
    for (const unsigned threads : {1u, 4u}) {
      counting_feed feed{&source, W, H, 8, {}, {}, 0};
      source_feed stream = fed_from(feed, true);
      stream.decode = [&feed, failure = failure](int unit, std::uint8_t* const* rows) {
        return unit == 5 ? failure : decode_from_memory(feed, unit, rows);
      };
      std::vector<std::uint8_t> target(static_cast<std::size_t>(N) * N * 3);
      std::vector<int> progress;
      const pipeline_result result = fill_stream_in_memory(stream, target.data(), N, threads, &progress);
      EXPECT_EQ(result.outcome, outcome) << threads;
      EXPECT_TRUE(result.began) << threads;
      EXPECT_LT(progress.back(), N) << threads;
    }
  }
}

// Everything a walk needs is allocated as it is set up: once the work
// runs (from the second unit's decoding on, while the last threads may
// still be starting), an allocation anywhere would fail, and none that
// matters is made: the walk completes, with no thread it could not start.
// Units in order and several at once, on one thread and on several.
TEST(StreamedSource, NothingIsAllocatedOnceTheWorkRuns) {
  const int W = 400, H = 200, N = 200, unit_rows = 8;
  const auto source = noise_source(W, H, 0, 11);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(N) * N * 3);
  ASSERT_TRUE(reference_fill(source.data(), W, H, 0, expected.data(), N));
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(W);
  for (const bool parallel : {false, true}) {
    for (const unsigned threads : {1u, 3u}) {
      const source_feed feed{W, H, unit_rows, parallel, [&](int unit, std::uint8_t* const* rows) {
                               if (unit == 1) refuse_allocations_after(0);
                               for (int r = 0; r < unit_rows && unit * unit_rows + r < H; ++r) {
                                 const int bottom_based = H - (unit * unit_rows + r);
                                 std::memcpy(rows[r], source.data() + (bottom_based - 1) * row_bytes, row_bytes);
                               }
                               return unit_decoding::decoded;
                             }};
      std::vector<std::uint8_t> target(expected.size(), 0xEE);
      const pipeline_result result = fill_stream_in_memory(feed, target.data(), N, threads);
      refuse_allocations_after(-1);
      EXPECT_EQ(result.outcome, pipeline_outcome::complete) << threads << (parallel ? " threads, parallel" : " threads");
      EXPECT_TRUE(target == expected) << threads << (parallel ? " threads, parallel" : " threads");
    }
  }
}

}  // namespace
