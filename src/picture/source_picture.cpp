// The opened source: identified once, its header read once, decoded by the
// reader of its format.
#include "picture/held_buffer.h"
#include "picture/identification.h"
#include "picture/jpeg_reader.h"
#include "picture/reading.h"
#include "picture/tiff_decoder.h"
#include "picture/tiff_directory.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace {

// Rows of a JPEG are made in this many at a time.
constexpr int jpeg_unit_rows = 16;

}  // namespace

struct source_picture {
  source_file_ptr opened_file;
  picture_format format = picture_format::jpeg;
  int W = 0;
  int H = 0;
  bool decodable = false;
  jpeg_reader_ptr jpeg;
  int next_jpeg_row = 0;
  positioned_file file;
  tiff_directory directory;
  tiff_decoder_ptr tiff;
  int unit_rows = 0;
  bool parallel = false;
  std::size_t state_bytes = 0;
  // The first unit, decoded when decoding starts; handed over at its turn.
  held_buffer<std::uint8_t> first_unit;
};

void source_picture_closer::operator()(source_picture* source) const { delete source; }

opened_picture open_source_picture(const char* path) {
  source_picture_ptr source(new (std::nothrow) source_picture);
  if (source == nullptr) {
    return opened_picture{source_outcome::no_memory, nullptr};
  }
  source->opened_file = open_source_file(path);
  if (source->opened_file == nullptr) {
    return opened_picture{source_outcome::cannot_open, nullptr};
  }
  const source_file* opened = source->opened_file.get();
  std::FILE* stream = stream_of(opened);
  const identified_format format = identify_picture(stream);
  if (format == identified_format::jpeg) {
    source->format = picture_format::jpeg;
    jpeg_header header = read_jpeg_header(opened, file_position(stream));
    const source_outcome outcome = header.outcome;
    if (outcome != source_outcome::ready && outcome != source_outcome::refused) {
      return opened_picture{outcome, nullptr};
    }
    source->jpeg = std::move(header.reader);
    source->W = jpeg_width(source->jpeg.get());
    source->H = jpeg_height(source->jpeg.get());
    source->decodable = outcome == source_outcome::ready;
    return opened_picture{source_outcome::ready, std::move(source)};
  }
  if (format == identified_format::tiff) {
    source->format = picture_format::tiff;
    source->file = positioned_at_stream(opened);
    if (!read_tiff_directory(source->file, source->directory) || !source->directory.sized) {
      return opened_picture{source->directory.out_of_memory ? source_outcome::no_memory : source_outcome::not_a_picture,
                            nullptr};
    }
    source->W = source->directory.width;
    source->H = source->directory.height;
    source->decodable = source->directory.decodable;
    return opened_picture{source_outcome::ready, std::move(source)};
  }
  return opened_picture{source_outcome::not_a_picture, nullptr};
}

picture_size size_of(const source_picture* source) { return picture_size{source->format, source->W, source->H}; }

namespace {

source_outcome decode_fresh_unit(source_picture& source, int unit, std::uint8_t* const* rows) {
  if (source.tiff != nullptr) {
    return decode_tiff_unit(source.tiff.get(), unit, rows);
  }
  const int first = unit * source.unit_rows;
  if (first != source.next_jpeg_row) {
    return source_outcome::damaged;  // a JPEG is read in order
  }
  const int count = std::min(source.unit_rows, source.H - first);
  source.next_jpeg_row += count;
  return read_jpeg_rows(source.jpeg.get(), count, rows);
}

}  // namespace

source_outcome start_decoding(source_picture* source, unsigned at_once, std::size_t budget) {
  if (!source->decodable) {
    return source_outcome::refused;
  }
  if (source->format == picture_format::jpeg) {
    const source_outcome started = start_jpeg(source->jpeg.get());
    if (started != source_outcome::ready) {
      return started;
    }
    source->unit_rows = std::min(source->H, jpeg_unit_rows);
    source->parallel = false;
    source->state_bytes = jpeg_state_bytes(source->jpeg.get());
  } else {
    opened_tiff_decoder opened = open_tiff_decoder(source->file, source->directory, at_once, budget);
    if (opened.outcome != source_outcome::ready) {
      return opened.outcome;
    }
    source->tiff = std::move(opened.decoder);
    const tiff_units units = units_of(source->tiff.get());
    source->unit_rows = units.unit_rows;
    source->parallel = units.parallel;
    source->state_bytes = units.state_bytes;
  }
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(source->W);
  std::vector<std::uint8_t*> rows;
  try {
    if (!hold(source->first_unit, static_cast<std::size_t>(source->unit_rows) * row_bytes)) {
      return source_outcome::no_memory;
    }
    for (int r = 0; r < source->unit_rows; ++r) rows.push_back(source->first_unit.data() + r * row_bytes);
  } catch (const std::exception&) {
    return source_outcome::no_memory;
  }
  // The first unit is held until its turn comes.
  source->state_bytes += source->first_unit.size;
  return decode_fresh_unit(*source, 0, rows.data());
}

decoding_layout layout_of(const source_picture* source) {
  return decoding_layout{source->W, source->H, source->unit_rows, source->parallel, source->state_bytes};
}

source_outcome decode_unit(source_picture* source, int unit, std::uint8_t* const* rows) {
  if (unit == 0) {
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(source->W);
    for (int r = 0; r < std::min(source->unit_rows, source->H); ++r) {
      std::memcpy(rows[r], source->first_unit.data() + r * row_bytes, row_bytes);
    }
    source->first_unit = held_buffer<std::uint8_t>{};
    return source_outcome::ready;
  }
  return decode_fresh_unit(*source, unit, rows);
}

bool source_cut_short(const source_picture* source) {
  return source->jpeg != nullptr && jpeg_cut_short(source->jpeg.get());
}
