// The pipeline's source, as its caller feeds it: what the pipeline
// (pipeline.h) and its source window (source_window.h) both read, below
// them both. Private to reproject/; reprojection.h shows it through
// pipeline.h.
#pragma once

#include <cstdint>
#include <functional>

// How decoding one unit of the source went.
enum class unit_decoding { decoded, damaged, no_memory };

// The source, decoded while the fill runs, from the top of the picture
// down, in units of `unit_rows` rows (the last may have fewer).
struct source_feed {
  int W;
  int H;
  int unit_rows;
  bool parallel;  // units may be decoded on several threads at once, in any order; else one at a time, in order
  // Decodes unit `unit`, whose file rows (0 at the top) begin at
  // unit * unit_rows, into rows[0], rows[1], ...: 3 W bytes each,
  // blue-green-red. damaged when the data turns out damaged, no_memory when
  // the decoder's memory cannot be had.
  std::function<unit_decoding(int unit, std::uint8_t* const* rows)> decode;
};
