// The run's stages with everything held in memory, for the tests and the
// benchmarks (no test framework here, so that both can use it).
#pragma once

#include "picture/picture_access.h"
#include "run/run.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The row table of a source held in memory: rows of 3 W + pad bytes, row 1 first.
std::vector<const std::uint8_t*> row_table(const std::vector<std::uint8_t>& bytes, int W, int H, int pad);

// A source held in memory as the pipeline's feed: its rows copied out of
// the table, 16 a unit, several units at once.
source_feed memory_feed(const source_raster& source);

// A worker's encoder made of one that makes one strip at a time (its size,
// 0 when it would not fit): the band's strips one after the other, strip k
// into out + k capacity.
using one_strip_encoder =
    std::function<std::size_t(int first_file_row, const std::uint8_t* rows, int row_count, std::uint8_t* out)>;
strip_encoder_of_worker strip_by_strip(one_strip_encoder encode, int rows_per_strip, std::size_t capacity, int N);

// The sink of a fill into a target held in memory (rows of 3 N bytes,
// bottom row first): each strip's rows are copied to their place, nothing
// is left to write.
row_sink memory_sink(std::uint8_t* target, int N);

// The pipeline on a source held in memory, its window holding the source
// whole (as a run's does for a small source).
pipeline_result reproject_from_memory(const source_raster& source, int N, const row_sink& sink, unsigned workers,
                                      const fill_progress& progress);

// The fill into a target held in memory, through the same pipeline as a
// run, on `workers` threads (0: every usable CPU). The progress counts it
// reports are appended to `progress` when one is given.
pipeline_result fill_in_memory(const source_raster& source, std::uint8_t* target, int N, unsigned workers,
                               std::vector<int>* progress = nullptr);

// The same fill on a streamed source, its window within `window_budget`
// bytes (and at least what one band needs).
pipeline_result fill_stream_in_memory(const source_feed& feed, std::uint8_t* target, int N, unsigned workers,
                                      std::vector<int>* progress = nullptr,
                                      std::size_t window_budget = std::size_t{64} << 20);

// The whole writer in one thread: saves an N x N target held in memory
// (rows of 3 N bytes, bottom row first) under `name` in the current
// directory, as a BigTIFF when `big`. True when it was saved.
bool save_tiff(const std::uint8_t* bits, int N, const std::string& name, bool big);

// A picture file decoded whole by the tool's own reader, as a run decodes
// it: opened, started for `workers` units at once and its units decoded in
// order.
struct decoded_picture {
  source_outcome outcome = source_outcome::not_a_picture;  // ready, or the first step's that failed
  int W = 0;
  int H = 0;
  std::vector<std::uint8_t> bytes;  // 3 W H bytes, row 1 (the bottom) first
  bool cut_short = false;
  bool corrupt = false;  // data wrong in places
  decoding_layout layout{};
};
decoded_picture decode_picture(const std::string& path, unsigned workers = 1);

// libtiff's own LZW with the horizontal predictor, to hold the tool's strip
// compressor against: strips of N red-green-blue pixels, at most
// `rows_per_strip` rows each, compressed through a TIFF handle of its own
// that writes to memory (its header and directory go nowhere).
struct libtiff_compressor;
struct libtiff_compressor_closer {
  void operator()(libtiff_compressor* compressor) const;
};
using libtiff_compressor_ptr = std::unique_ptr<libtiff_compressor, libtiff_compressor_closer>;
libtiff_compressor_ptr open_libtiff_compressor(int N, int rows_per_strip);

// The compressed bytes of one strip of `row_count` rows (file order,
// red-green-blue); empty when libtiff fails.
std::vector<std::uint8_t> libtiff_strip(libtiff_compressor* compressor, const std::uint8_t* rgb, int row_count);
