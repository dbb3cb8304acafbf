// The JPEG reader of an opened source: libjpeg's steps (jpeg_reader.h)
// under the source's interface, with JPEG's own rules: one decoder, read in
// order, 16 rows a unit.
#include "picture/jpeg/jpeg_reader.h"
#include "picture/source_reader.h"

#include <algorithm>
#include <new>

namespace {

// Rows of a JPEG are made in this many at a time.
constexpr int jpeg_unit_rows = 16;

struct jpeg_source final : source_reader {
  jpeg_reader_ptr jpeg;
  bool decodable = false;  // a kind the library makes a colour picture of
  int unit_rows = 0;
  int next_row = 0;  // the file row the decoder gives next

  picture_size size() const override { return picture_size{jpeg_width(jpeg.get()), jpeg_height(jpeg.get())}; }

  source_outcome foresee(unsigned, std::size_t, decoding_layout& layout) const override {
    if (!decodable) {
      return source_outcome::refused;
    }
    const picture_size s = size();
    layout = decoding_layout{s.W, s.H, std::min(s.H, jpeg_unit_rows), false, jpeg_state_bytes(jpeg.get())};
    return source_outcome::ready;
  }

  source_outcome start(unsigned, std::size_t) override {
    if (!decodable) {
      return source_outcome::refused;
    }
    const source_outcome started = start_jpeg(jpeg.get());
    if (started == source_outcome::ready) {
      unit_rows = std::min(size().H, jpeg_unit_rows);
    }
    return started;
  }

  decoding_layout layout() const override {
    const picture_size s = size();
    return decoding_layout{s.W, s.H, unit_rows, false, jpeg_state_bytes(jpeg.get())};
  }

  source_outcome decode(int unit, std::uint8_t* const* rows) override {
    const int first = unit * unit_rows;
    if (first != next_row) {
      return source_outcome::damaged;  // a JPEG is read in order
    }
    const int count = std::min(unit_rows, size().H - first);
    next_row += count;
    return read_jpeg_rows(jpeg.get(), count, rows);
  }

  source_damage damage() const override { return jpeg_damage(jpeg.get()); }
};

}  // namespace

opened_reader open_jpeg_reader(const source_file* file) {
  jpeg_header header = read_jpeg_header(file, file_position(stream_of(file)));
  if (header.outcome != source_outcome::ready && header.outcome != source_outcome::refused) {
    return opened_reader{header.outcome, nullptr};
  }
  std::unique_ptr<jpeg_source> source(new (std::nothrow) jpeg_source);
  if (source == nullptr) {
    return opened_reader{source_outcome::no_memory, nullptr};
  }
  source->jpeg = std::move(header.reader);
  source->decodable = header.outcome == source_outcome::ready;
  return opened_reader{source_outcome::ready, std::move(source)};
}
