// Private to picture access: what a format's reader does for the opened
// source. One implementation a format, in the format's folder (jpeg/,
// tiff/); identification picks the one to open, and nothing outside a
// format's folder knows which it is.
#pragma once

#include "picture/picture_access.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct source_reader {
  virtual ~source_reader() = default;
  // The picture's size, as its header states it.
  virtual picture_size size() const = 0;
  // What start would set up, foreseen from the header alone (see
  // foresee_decoding), the first unit not counted.
  virtual source_outcome foresee(unsigned at_once, std::size_t budget, decoding_layout& layout) const = 0;
  // Sets decoding up (see start_decoding), the first unit not yet decoded.
  virtual source_outcome start(unsigned at_once, std::size_t budget) = 0;
  // Once started.
  virtual decoding_layout layout() const = 0;
  // Decodes a unit (see decode_unit), under the reader's own rules of
  // order and threads.
  virtual source_outcome decode(int unit, std::uint8_t* const* rows) = 0;
  virtual source_damage damage() const = 0;
};

// A reader opened on `file`, its header read and judged, from where its
// stream stands: outcome ready (with the reader: a kind that is refused is
// told by start), not_a_picture or no_memory.
struct opened_reader {
  source_outcome outcome;
  std::unique_ptr<source_reader> reader;
};
opened_reader open_jpeg_reader(const source_file* file);
opened_reader open_tiff_reader(const source_file* file);
