// The opened source: identified once, its reader picked by the format the
// image library tells, and the first unit decoded ahead, so that data
// damaged from the start is found before any work.
#include "picture/held_buffer.h"
#include "picture/identification.h"
#include "picture/source_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

// Ties one open file to the reader that decodes it and passes each later call on to that reader,
// adding only the handling of unit 0. Opening must succeed first, since the other calls use the
// reader without checking for null. Decoding then has to be started before any unit is asked for,
// because that is what fills the buffer unit 0 is copied from. Members are destroyed in reverse
// order, so the reader goes before the file it was opened on.
struct source_picture {
  source_file_ptr opened_file;
  std::unique_ptr<source_reader> reader;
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
  const source_file* file = source->opened_file.get();
  // This initial outcome is what a format other than JPEG or TIFF returns.
  opened_reader opened{source_outcome::not_a_picture, nullptr};
  switch (identify_picture(stream_of(file))) {
    case identified_format::jpeg:
      opened = open_jpeg_reader(file);
      break;
    case identified_format::tiff:
      opened = open_tiff_reader(file);
      break;
    case identified_format::other:
      break;
  }
  // A JPEG of a kind that is not decoded still passes as ready here; its refusal comes from
  // foresee or start.
  if (opened.outcome != source_outcome::ready) {
    return opened_picture{opened.outcome, nullptr};
  }
  source->reader = std::move(opened.reader);
  return opened_picture{source_outcome::ready, std::move(source)};
}

picture_size size_of(const source_picture* source) { return source->reader->size(); }

source_outcome start_decoding(source_picture* source, unsigned at_once, std::size_t budget) {
  const source_outcome started = source->reader->start(at_once, budget);
  if (started != source_outcome::ready) {
    return started;
  }
  // Asked only after start, since the JPEG reader's unit_rows is 0 until then.
  const decoding_layout layout = source->reader->layout();
  const std::size_t row_bytes = source_row_bytes(layout.W);
  std::vector<std::uint8_t*> rows;
  try {
    if (!make_room(source->first_unit, static_cast<std::size_t>(layout.unit_rows) * row_bytes)) {
      return source_outcome::no_memory;
    }
    // A JPEG 1000 pixels wide and at least 16 high has 16 rows of 3000 bytes, so row 2 starts at
    // byte 6000 of a 48000-byte buffer.
    for (int r = 0; r < layout.unit_rows; ++r) rows.push_back(source->first_unit.data() + r * row_bytes);
  } catch (const std::exception&) {
    return source_outcome::no_memory;
  }
  // This moves an in-order reader past unit 0, so the next unit it accepts is 1.
  return source->reader->decode(0, rows.data());
}

foreseen_decoding foresee_decoding(const source_picture* source, unsigned at_once, std::size_t budget) {
  foreseen_decoding foreseen{source_outcome::ready, decoding_layout{}};
  foreseen.outcome = source->reader->foresee(at_once, budget, foreseen.layout);
  const decoding_layout& layout = foreseen.layout;
  // Counts the buffer start_decoding will allocate, 48000 bytes for 16 rows of 1000 pixels.
  foreseen.layout.state_bytes += static_cast<std::size_t>(layout.unit_rows) * source_row_bytes(layout.W);
  return foreseen;
}

decoding_layout layout_of(const source_picture* source) {
  decoding_layout layout = source->reader->layout();
  layout.state_bytes += source->first_unit.size;  // held until its turn comes
  return layout;
}

// Unit 0 can be handed out once, as its buffer is released after the copy.
source_outcome decode_unit(source_picture* source, int unit, std::uint8_t* const* rows) {
  if (unit != 0) {
    return source->reader->decode(unit, rows);
  }
  const decoding_layout layout = source->reader->layout();
  const std::size_t row_bytes = source_row_bytes(layout.W);
  for (int r = 0; r < std::min(layout.unit_rows, layout.H); ++r) {
    std::memcpy(rows[r], source->first_unit.data() + r * row_bytes, row_bytes);
  }
  source->first_unit = held_buffer<std::uint8_t>{};
  return source_outcome::ready;
}

source_damage damage_of(const source_picture* source) { return source->reader->damage(); }

bool source_unchanged(const source_picture* source) { return file_unchanged_since_open(source->opened_file.get()); }
