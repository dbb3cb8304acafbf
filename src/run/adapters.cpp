// The adapters between the picture, the pipeline and the result file.
#include "run/run.h"

#include "run/source_outcomes.h"

#include <memory>

source_feed feed_of(source_picture* source) {
  const decoding_layout layout = layout_of(source);
  // The feed borrows `source` by raw pointer, so the picture must outlive every call of decode.
  return source_feed{layout.W, layout.H, layout.unit_rows, layout.parallel,
                     [source](int unit, std::uint8_t* const* rows) {
                       return meaning_of(decode_unit(source, unit, rows)).decoding;
                     }};
}

strip_layout result_strips(int N) {
  const int rows_per_strip = tiff_rows_per_strip(N);
  // The strip count is 0 unless more than two are compressed at once (2 gives 0, 8 gives 8); the
  // last field is only what a wide encoder takes beyond a narrow one, not its total.
  return strip_layout{rows_per_strip, strip_size_bound(N, rows_per_strip), strip_encoder_bytes(N, false),
                      strips_compressed_at_once() > 2 ? strips_compressed_at_once() : 0,
                      strip_encoder_bytes(N, true) - strip_encoder_bytes(N, false)};
}

row_sink result_sink(int N, tiff_output* output) {
  const strip_layout strips = result_strips(N);
  const std::size_t capacity = strips.strip_capacity;
  const auto encoder_for_worker = [N, capacity](bool wide) -> strip_encoder_of_worker {
    // Shared ownership lets the returned function be copied; the encoder closes with the last
    // copy.
    const std::shared_ptr<strip_encoder> encoder(open_strip_encoder(N, wide).release(), encoder_closer{});
    if (encoder == nullptr) {
      // An empty function reports that no encoder could be opened.
      return {};
    }
    return [encoder, capacity](int, const std::uint8_t* rows, int row_count, std::uint8_t* out, std::size_t* sizes) {
      return encode_strips(encoder.get(), rows, row_count, out, capacity, sizes);
    };
  };
  // `output` stays the caller's: convert_source finishes the file only after reproject_stream has
  // returned.
  const auto write = [output](const std::uint8_t* bytes, std::size_t size) {
    return append_strip(output, bytes, size);
  };
  return row_sink{strips, encoder_for_worker, write};
}
