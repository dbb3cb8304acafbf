// The TIFF reader of an opened source: the directory read once and judged
// (tiff_directory.h), then the unit decoder (tiff_decoder.h) under the
// source's interface.
#include "picture/source_reader.h"
#include "picture/tiff/tiff_decoder.h"
#include "picture/tiff/tiff_directory.h"

#include <new>

namespace {

// open_tiff_reader fills the file and directory, and start makes the decoder from them. size and
// foresee need the directory alone, but layout and decode hand the decoder on, so start must have
// succeeded before them.
struct tiff_source final : source_reader {
  positioned_file file;
  tiff_directory directory;
  tiff_decoder_ptr decoder;

  picture_size size() const override { return picture_size{directory.width, directory.height}; }

  source_outcome foresee(unsigned at_once, std::size_t budget, decoding_layout& layout) const override {
    if (!directory.decodable) {
      return source_outcome::refused;
    }
    tiff_units units{};
    if (!foresee_tiff_units(file, directory, at_once, budget, units)) {
      return source_outcome::no_memory;
    }
    // Written only on success; on the other outcomes the caller's layout stays as it was.
    layout = decoding_layout{directory.width, directory.height, units.unit_rows, units.parallel, units.state_bytes};
    return source_outcome::ready;
  }

  source_outcome start(unsigned at_once, std::size_t budget) override {
    if (!directory.decodable) {
      return source_outcome::refused;
    }
    opened_tiff_decoder opened = open_tiff_decoder(file, directory, at_once, budget);
    // The decoder is taken over whatever the outcome, so the returned outcome decides whether
    // layout and decode may follow.
    decoder = std::move(opened.decoder);
    return opened.outcome;
  }

  decoding_layout layout() const override {
    const tiff_units units = units_of(decoder.get());
    return decoding_layout{directory.width, directory.height, units.unit_rows, units.parallel, units.state_bytes};
  }

  source_outcome decode(int unit, std::uint8_t* const* rows) override {
    return decode_tiff_unit(decoder.get(), unit, rows);
  }

  source_damage damage() const override { return source_damage::none; }
};

}  // namespace

opened_reader open_tiff_reader(const source_file* file) {
  std::unique_ptr<tiff_source> source(new (std::nothrow) tiff_source);
  if (source == nullptr) {
    return opened_reader{source_outcome::no_memory, nullptr};
  }
  // The stream must still stand at the TIFF's first byte here: its position becomes offset 0 for
  // the reads that follow.
  source->file = positioned_at_stream(file);
  // A picture with a size but of a kind that cannot be decoded still opens, so its size can be
  // asked for; foresee and start then refuse it.
  if (!read_tiff_directory(source->file, source->directory) || !source->directory.sized) {
    return opened_reader{source->directory.out_of_memory ? source_outcome::no_memory : source_outcome::not_a_picture,
                         nullptr};
  }
  return opened_reader{source_outcome::ready, std::move(source)};
}
