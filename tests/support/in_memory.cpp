/*
 * Runs the reprojection pipeline, the TIFF writer and the picture reader on buffers in memory, and
 * drives libtiff's LZW for comparison. A fill makes a plan from the sink's strips, pulls source
 * rows through a feed and hands finished rows to a sink that gives out encoders. Files and feeds
 * count rows from 0 at the top while the buffers hold the bottom row first, so the copying loops
 * turn the order over. Targets and progress lists are held by plain pointer and must outlive the
 * run. The libtiff part stands apart: a handle is opened once, then compresses one strip a call.
 */
#include "support/in_memory.h"

#include "run/run.h"
#include "writing/writing.h"
#include "platform/threads.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The progress as counts: 0 as the work begins, then each running count.
fill_progress noted_progress(std::vector<int>* progress) {
  if (progress == nullptr) {
    return fill_progress{};
  }
  // Both callbacks write through the captured pointer, so the vector must stay alive until the run
  // has ended.
  return fill_progress{[progress] { progress->push_back(0); }, [progress](int rows) { progress->push_back(rows); }};
}

// The pipeline's plan for `workers` workers, or for every usable CPU (0),
// and the workers it runs on: those, or as many as the run's rule gives it.
// Its bands are wide where the sink's strips and the work allow it (in
// memory there is no source window to keep).
struct planned {
  pipeline_plan plan;
  unsigned workers;
};
planned plan_for(int N, int W, int H, const row_sink& sink, unsigned workers) {
  const unsigned planned_workers = workers == 0 ? most_workers_for_cpus(cpus_this_process_may_use(), N) : workers;
  planned p{plan_pipeline(N, W, H, sink.strips, planned_workers, true), workers};
  // The first plan asked for wide bands; where it did not get them, a plan made without that
  // request replaces it whole.
  if (!p.plan.bands.wide) p.plan = plan_pipeline(N, W, H, sink.strips, planned_workers);
  // Only the automatic case is fitted to the finished plan; an explicit number, say 3, is used as
  // given for both plan and run.
  if (workers == 0) p.workers = workers_within(p.plan, least_workers_budget);
  return p;
}

}  // namespace

// Strip k begins at k times capacity whatever the earlier sizes were, so the encoder must not
// write more than capacity bytes for a strip.
strip_encoder_of_worker strip_by_strip(one_strip_encoder encode, int rows_per_strip, std::size_t capacity, int N) {
  return [encode, rows_per_strip, capacity, N](int first_file_row, const std::uint8_t* rows, int row_count,
                                               std::uint8_t* out, std::size_t* sizes) {
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(N);
    for (int strip = 0, r = 0; r < row_count; r += rows_per_strip, ++strip) {
      // The last strip may be short: 40 rows at 16 a strip give 16, 16 and 8.
      const int count = std::min(rows_per_strip, row_count - r);
      sizes[strip] = encode(first_file_row + r, rows + static_cast<std::size_t>(r) * row_bytes, count,
                            out + static_cast<std::size_t>(strip) * capacity);
      // A failed strip ends the band at once; the sizes after it are left untouched.
      if (sizes[strip] == 0) return false;
    }
    return true;
  };
}

// The encoder itself does the storing, and the sink's write step only reports success. A row's
// place follows from its file row alone, so bands may finish in any order: with N = 4, file row 0
// goes 36 bytes in and file row 3 to the start.
row_sink memory_sink(std::uint8_t* target, int N) {
  const auto copy_into_target = [target, N](int first_file_row, const std::uint8_t* rows, int row_count,
                                            std::uint8_t*) {
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(N);
    for (int r = 0; r < row_count; ++r) {
      // File row f is target row N - f, whose bytes begin (N - f - 1) 3 N bytes in.
      std::memcpy(target + static_cast<std::size_t>(N - 1 - (first_file_row + r)) * row_bytes, rows + r * row_bytes,
                  row_bytes);
    }
    // The size must not be 0, which strip_by_strip takes as failure.
    return std::size_t{1};
  };
  return row_sink{{1, 1, 0}, [copy_into_target, N](bool) { return strip_by_strip(copy_into_target, 1, 1, N); },
                  [](const std::uint8_t*, std::size_t) { return true; }};
}

std::vector<const std::uint8_t*> row_table(const std::vector<std::uint8_t>& bytes, int W, int H, int pad) {
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(std::max(H, 0)));
  for (int r = 0; r < H; ++r) {
    // With W = 5 and pad = 1 the rows begin 16 bytes apart. The pointers refer into bytes, so the
    // table holds only until that vector is resized or destroyed.
    rows[static_cast<std::size_t>(r)] = bytes.data() + static_cast<std::size_t>(r) * (3 * static_cast<std::size_t>(std::abs(W)) + pad);
  }
  return rows;
}

source_feed memory_feed(const source_raster& source) {
  constexpr int unit_rows = 16;
  return source_feed{source.W, source.H, unit_rows, true, [source](int unit, std::uint8_t* const* rows) {
                       const std::size_t row_bytes = 3 * static_cast<std::size_t>(std::max(source.W, 0));
                       // The last unit stops at the source's end: with H = 40, unit 2 starts at
                       // file row 32, fills 8 rows and leaves the other row pointers alone.
                       for (int f = unit * unit_rows, r = 0; r < unit_rows && f < source.H; ++f, ++r) {
                         std::memcpy(rows[r], source.rows[source.H - 1 - f], row_bytes);  // file row f is row H - f
                       }
                       return unit_decoding::decoded;
                     }};
}

pipeline_result reproject_from_memory(const source_raster& source, int N, const row_sink& sink, unsigned workers,
                                      const fill_progress& progress) {
  const std::size_t whole = 3 * static_cast<std::size_t>(std::max(source.W, 0)) * static_cast<std::size_t>(source.H);
  const planned p = plan_for(N, source.W, source.H, sink, workers);
  return reproject_stream(p.plan, memory_feed(source), sink, p.workers, progress, whole);
}

pipeline_result fill_in_memory(const source_raster& source, std::uint8_t* target, int N, unsigned workers,
                               std::vector<int>* progress) {
  return reproject_from_memory(source, N, memory_sink(target, N), workers, noted_progress(progress));
}

pipeline_result fill_stream_in_memory(const source_feed& feed, std::uint8_t* target, int N, unsigned workers,
                                      std::vector<int>* progress, std::size_t window_budget) {
  const row_sink sink = memory_sink(target, N);
  const planned p = plan_for(N, feed.W, feed.H, sink, workers);
  return reproject_stream(p.plan, feed, sink, p.workers, noted_progress(progress), window_budget);
}

// Drives the sink by hand: rows are gathered top first, encoded and written strip by strip, and
// the output is finished only after the last one. An early return drops the output unfinished.
bool save_tiff(const std::uint8_t* bits, int N, const std::string& name, bool big) {
  output_ptr output = open_tiff_output(name, N, big);
  if (output == nullptr) {
    return false;
  }
  // The run's own sink, one worker's encoder, the strips in order.
  const row_sink sink = result_sink(N, output.get());
  const strip_encoder_of_worker encode = sink.encoder_for_worker(false);
  if (!encode) {
    return false;
  }
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(N);
  std::vector<std::uint8_t> strip(sink.strips.strip_capacity);
  std::vector<std::uint8_t> rows(row_bytes * static_cast<std::size_t>(sink.strips.rows_per_strip));
  for (int top = 0; top < N; top += sink.strips.rows_per_strip) {
    const int count = std::min(sink.strips.rows_per_strip, N - top);
    for (int r = 0; r < count; ++r) {
      // File row f (0 at the top) is bitmap row N - f.
      std::memcpy(rows.data() + r * row_bytes, bits + static_cast<std::size_t>(N - 1 - (top + r)) * row_bytes,
                  row_bytes);
    }
    std::size_t size = 0;
    // A call covers one strip's rows at most, so a single size is room enough.
    if (!encode(top, rows.data(), count, strip.data(), &size) || !sink.write(strip.data(), size)) {
      return false;
    }
  }
  return finish_tiff_output(std::move(output));
}

// Each step's outcome is stored before it is tested, so the caller sees what stopped the decoding.
// The bytes stay empty unless every unit was decoded.
decoded_picture decode_picture(const std::string& path, unsigned workers) {
  decoded_picture picture;
  prepare_image_library();
  const opened_picture opened = open_source_picture(path.c_str());
  picture.outcome = opened.outcome;
  if (opened.outcome != source_outcome::ready) {
    return picture;
  }
  source_picture* source = opened.source.get();
  const picture_size size = size_of(source);
  picture.W = size.W;
  picture.H = size.H;
  picture.outcome = start_decoding(source, workers, std::size_t{64} << 20);
  if (picture.outcome != source_outcome::ready) {
    return picture;
  }
  picture.layout = layout_of(source);
  // The run's own feed, its units in order.
  const source_feed feed = feed_of(source);
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(size.W);
  std::vector<std::uint8_t> top_first(row_bytes * static_cast<std::size_t>(size.H));
  // With 16 rows a unit and H = 40 the units begin at rows 0, 16 and 32, and the last gets only 8
  // row pointers.
  for (int unit = 0, first = 0; first < size.H; ++unit, first += feed.unit_rows) {
    std::vector<std::uint8_t*> rows;
    for (int f = first; f < std::min(size.H, first + feed.unit_rows); ++f) {
      rows.push_back(top_first.data() + row_bytes * f);
    }
    const unit_decoding decoded = feed.decode(unit, rows.data());
    if (decoded != unit_decoding::decoded) {
      picture.outcome = decoded == unit_decoding::no_memory ? source_outcome::no_memory : source_outcome::damaged;
      return picture;
    }
  }
  // Asked after the last unit, when all the decoding is done; a damaged picture can still be ready
  // and carry its bytes.
  picture.cut_short = damage_of(source) == source_damage::cut_short;
  picture.corrupt = damage_of(source) == source_damage::corrupt;
  picture.bytes.reserve(top_first.size());
  for (int f = size.H - 1; f >= 0; --f) {
    picture.bytes.insert(picture.bytes.end(), top_first.begin() + f * row_bytes, top_first.begin() + (f + 1) * row_bytes);
  }
  return picture;
}

// The client data of one libtiff handle, passed to the callbacks below. The strip pointer is null
// except while libtiff_strip writes, which is how the strip's bytes are told from the header's and
// the directory's.
struct libtiff_compressor {
  TIFF* tiff = nullptr;
  std::size_t row_bytes = 0;
  std::vector<std::uint8_t>* strip = nullptr;  // where the strip being written goes
  std::uint64_t position = 0;
};

namespace {

// The handle's file: its header's 8 bytes and one strip, written where the
// last one was each time.
constexpr std::uint64_t header_bytes = 8;

// Bytes outside a strip are counted and dropped. Returning the full size tells libtiff that the
// write succeeded.
tmsize_t write_to_memory(thandle_t handle, void* data, tmsize_t size) {
  auto* compressor = static_cast<libtiff_compressor*>(handle);
  if (compressor->strip != nullptr && compressor->position >= header_bytes) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    compressor->strip->insert(compressor->strip->end(), bytes, bytes + size);
  }
  compressor->position += static_cast<std::uint64_t>(size);
  return size;
}
tmsize_t read_nothing(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_in_memory(thandle_t handle, toff_t offset, int origin) {
  auto* compressor = static_cast<libtiff_compressor*>(handle);
  if (origin == SEEK_SET) {
    compressor->position = offset;
  } else if (origin == SEEK_CUR) {
    compressor->position += offset;
  } else {
    // The end of the file stays at byte 8 however much was written, as header_size also reports,
    // so a strip appended at the end lands just behind the header.
    compressor->position = header_bytes + offset;
  }
  return compressor->position;
}
int close_nothing(thandle_t) { return 0; }
toff_t header_size(thandle_t) { return header_bytes; }
int no_mapping(thandle_t, void**, toff_t*) { return 0; }
void no_unmapping(thandle_t, void*, toff_t) {}

}  // namespace

// TIFFClose may still write the directory through the callbacks, so the compressor is deleted only
// afterwards. The handle is null when opening it failed.
void libtiff_compressor_closer::operator()(libtiff_compressor* compressor) const {
  if (compressor->tiff != nullptr) TIFFClose(compressor->tiff);
  delete compressor;
}

libtiff_compressor_ptr open_libtiff_compressor(int N, int rows_per_strip) {
  libtiff_compressor_ptr compressor(new libtiff_compressor);
  compressor->row_bytes = 3 * static_cast<std::size_t>(N);
  TIFF* tiff = TIFFClientOpen("reference", "w", compressor.get(), read_nothing, write_to_memory, seek_in_memory,
                              close_nothing, header_size, no_mapping, no_unmapping);
  if (tiff == nullptr) return nullptr;
  compressor->tiff = tiff;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(N));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows_per_strip));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // The predictor is a tag of the LZW codec, so it can be set only after the compression.
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows_per_strip));
  // A raw buffer larger than any strip: each strip reaches the write
  // procedure in one piece.
  TIFFWriteBufferSetup(tiff, nullptr, static_cast<tmsize_t>(strip_size_bound(N, rows_per_strip) + 1024));
  return compressor;
}

std::vector<std::uint8_t> libtiff_strip(libtiff_compressor* compressor, const std::uint8_t* rgb, int row_count) {
  std::vector<std::uint8_t> strip;
  const auto size = static_cast<tmsize_t>(compressor->row_bytes * static_cast<std::size_t>(row_count));
  compressor->strip = &strip;
  // Strip 0 is written anew at each call. libtiff returns the bytes it took or -1, so any result
  // but the full size is a failure.
  const bool written = TIFFWriteEncodedStrip(compressor->tiff, 0, const_cast<std::uint8_t*>(rgb), size) == size;
  compressor->strip = nullptr;
  // Part of a strip may have arrived before the failure; clearing it leaves empty as the sign.
  if (!written) strip.clear();
  return strip;
}
