// The source as a stream: JPEG through libjpeg's scanline interface with the
// image library's own settings, TIFF through the tool's libtiff reader, each
// decoded unit by unit from the top of the picture down into the rows the
// fill's window gives it.
#include "picture/reading.h"

#include "picture/data_checks.h"
#include "picture/tiff_reader.h"
#include "platform/platform.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#ifdef KVADRAKART_HAVE_LIBJPEG
#include <jpeglib.h>
// (after jpeglib.h, which it needs)
#include <jerror.h>
#endif

namespace {

#ifdef KVADRAKART_HAVE_LIBJPEG
// libjpeg's errors jump back to the call that met them (a jump buffer for
// each decoder, so that decoders never share one); its warnings are
// dropped, but for the data ending early, which is noted: as it ends, and
// whether the first row of blocks had been read whole by then.
struct jpeg_failure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  bool cut_short = false;
  bool no_data = false;
};

extern "C" void on_stream_error(j_common_ptr decoder) {
  std::longjmp(reinterpret_cast<jpeg_failure*>(decoder->err)->back, 1);
}

extern "C" void on_stream_message(j_common_ptr common, int level) {
  auto* failure = reinterpret_cast<jpeg_failure*>(common->err);
  if (level == -1 && common->err->msg_code == JWRN_JPEG_EOF && !failure->cut_short) {
    const auto* decoder = reinterpret_cast<j_decompress_ptr>(common);
    failure->cut_short = true;
    failure->no_data = decoder->input_scan_number <= 1 && decoder->input_iMCU_row == 0;
  }
}

// Sets up a decoder's error manager: errors jump back through `failure`.
void use_failure(jpeg_decompress_struct& decoder, jpeg_failure& failure) {
  decoder.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = on_stream_error;
  failure.manager.emit_message = on_stream_message;
}

// Rows of a JPEG are made in this many at a time.
constexpr int jpeg_unit_rows = 16;
#endif

}  // namespace

struct streamed_source {
  int W = 0;
  int H = 0;
  int unit_rows = 0;
  bool parallel = false;
  tiff_decoder_ptr tiff;
#ifdef KVADRAKART_HAVE_LIBJPEG
  bool jpeg = false;
  jpeg_decompress_struct decoder{};
  jpeg_failure failure;
  std::vector<JSAMPLE> line;
#endif
  // The first unit, decoded when the source is opened so that data damaged
  // from the start is found before any work; handed over at its turn.
  std::vector<std::uint8_t> first_unit;
  int next_jpeg_row = 0;
};

void streamed_closer::operator()(streamed_source* source) const {
#ifdef KVADRAKART_HAVE_LIBJPEG
  if (source->jpeg) {
    jpeg_destroy_decompress(&source->decoder);
  }
#endif
  delete source;
}

namespace {

#ifdef KVADRAKART_HAVE_LIBJPEG
// The JPEG rows from the next one on into `rows`, as the image library's
// load gives them: greyscale as three equal channels, colour as
// blue-green-red.
bool decode_jpeg_rows(streamed_source& source, int count, std::uint8_t* const* rows) {
  if (setjmp(source.failure.back) != 0) {
    return false;
  }
  for (int r = 0; r < count; ++r) {
    JSAMPROW line = source.line.data();
    if (jpeg_read_scanlines(&source.decoder, &line, 1) != 1) {
      return false;
    }
    std::uint8_t* out = rows[r];
    if (source.decoder.output_components == 1) {
      for (int x = 0; x < source.W; ++x) {
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = line[x];
      }
    } else {
      for (int x = 0; x < source.W; ++x) {
        out[3 * x] = line[3 * x + 2];
        out[3 * x + 1] = line[3 * x + 1];
        out[3 * x + 2] = line[3 * x];
      }
    }
  }
  source.next_jpeg_row += count;
  return !source.failure.no_data;
}

// Opens a baseline or progressive JPEG in greyscale or YCbCr (or RGB) with
// the image library's own decoder settings: the fast integer DCT and no
// fancy upsampling. Other colour spaces (CMYK, YCCK) go through the whole
// load. Progressive files are read into libjpeg's coefficient arrays first.
bool open_jpeg(streamed_source& source, std::FILE* stream, bool& damaged) {
  use_failure(source.decoder, source.failure);
  if (setjmp(source.failure.back) != 0) {
    damaged = true;
    return false;
  }
  jpeg_create_decompress(&source.decoder);
  source.jpeg = true;
  jpeg_stdio_src(&source.decoder, stream);
  if (jpeg_read_header(&source.decoder, TRUE) != JPEG_HEADER_OK) {
    damaged = true;
    return false;
  }
  const J_COLOR_SPACE space = source.decoder.jpeg_color_space;
  const int components = source.decoder.num_components;
  if (space == JCS_GRAYSCALE && components == 1) {
    source.decoder.out_color_space = JCS_GRAYSCALE;
  } else if ((space == JCS_YCbCr || space == JCS_RGB) && components == 3) {
    source.decoder.out_color_space = JCS_RGB;
  } else {
    return false;
  }
  source.decoder.dct_method = JDCT_IFAST;
  source.decoder.do_fancy_upsampling = FALSE;
  if (!jpeg_start_decompress(&source.decoder)) {
    damaged = true;
    return false;
  }
  source.W = static_cast<int>(source.decoder.output_width);
  source.H = static_cast<int>(source.decoder.output_height);
  source.unit_rows = std::min(source.H, jpeg_unit_rows);
  source.line.resize(static_cast<std::size_t>(source.W) * source.decoder.output_components);
  return true;
}
#endif

// The rows of a unit held in `bytes`, 3 W bytes each.
std::vector<std::uint8_t*> held_rows(std::vector<std::uint8_t>& bytes, int W, int count) {
  std::vector<std::uint8_t*> rows;
  for (int r = 0; r < count; ++r) rows.push_back(bytes.data() + static_cast<std::size_t>(r) * 3 * W);
  return rows;
}

bool decode_fresh_unit(streamed_source& source, unsigned worker, int unit, std::uint8_t* const* rows) {
  if (source.tiff != nullptr) {
    return decode_tiff_unit(source.tiff.get(), worker, unit, rows);
  }
#ifdef KVADRAKART_HAVE_LIBJPEG
  const int first = unit * source.unit_rows;
  if (first != source.next_jpeg_row) {
    return false;  // a JPEG is read in order
  }
  return decode_jpeg_rows(source, std::min(source.unit_rows, source.H - first), rows);
#else
  (void)worker;
  (void)unit;
  (void)rows;
  return false;
#endif
}

}  // namespace

streamed_ptr open_streamed_source(FREE_IMAGE_FORMAT format, std::FILE* stream, unsigned workers, bool& damaged) {
  damaged = false;
  const std::uint64_t start = file_position(stream);
  streamed_ptr source(new (std::nothrow) streamed_source);
  if (source == nullptr) {
    return nullptr;
  }
  bool opened = false;
  if (format == FIF_TIFF && judge_tiff(stream).route == tiff_route::tool_reader) {
    source->tiff = open_tiff_decoder(stream, workers);
    if (source->tiff != nullptr) {
      const tiff_units units = units_of(source->tiff.get());
      source->W = units.W;
      source->H = units.H;
      source->unit_rows = units.unit_rows;
      source->parallel = units.parallel;
      opened = true;
    }
  }
#ifdef KVADRAKART_HAVE_LIBJPEG
  if (format == FIF_JPEG) {
    opened = open_jpeg(*source, stream, damaged);
  }
#endif
  if (opened) {
    try {
      source->first_unit.resize(static_cast<std::size_t>(source->unit_rows) * 3 * source->W);
    } catch (const std::bad_alloc&) {
      opened = false;
    }
  }
  if (opened) {
    std::vector<std::uint8_t*> rows = held_rows(source->first_unit, source->W, source->unit_rows);
    damaged = !decode_fresh_unit(*source, 0, 0, rows.data());
  }
  if (!opened || damaged) {
    seek_file(stream, start);
    return nullptr;
  }
  return source;
}

streamed_layout layout_of(const streamed_source* source) {
  return streamed_layout{source->W, source->H, source->unit_rows, source->parallel};
}

bool decode_streamed_unit(streamed_source* source, unsigned worker, int unit, std::uint8_t* const* rows) {
  if (unit == 0) {
    for (int r = 0; r < source->unit_rows; ++r) {
      std::memcpy(rows[r], source->first_unit.data() + static_cast<std::size_t>(r) * 3 * source->W,
                  3 * static_cast<std::size_t>(source->W));
    }
    return true;
  }
  return decode_fresh_unit(*source, worker, unit, rows);
}

bool streamed_source_cut_short(const streamed_source* source) {
#ifdef KVADRAKART_HAVE_LIBJPEG
  return source->jpeg && source->failure.cut_short;
#else
  (void)source;
  return false;
#endif
}

bool read_jpeg_frame_size(std::FILE* stream, int& width, int& height) {
#ifdef KVADRAKART_HAVE_LIBJPEG
  const std::uint64_t start = file_position(stream);
  jpeg_decompress_struct decoder{};
  jpeg_failure failure;
  use_failure(decoder, failure);
  bool read = false;
  if (setjmp(failure.back) == 0) {
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, stream);
    read = jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK;
    if (read) {
      width = clamp_to_int(decoder.image_width);
      height = clamp_to_int(decoder.image_height);
    }
  }
  jpeg_destroy_decompress(&decoder);
  return seek_file(stream, start) && read;
#else
  (void)stream;
  (void)width;
  (void)height;
  return false;
#endif
}

jpeg_data check_jpeg_data(std::FILE* stream) {
#ifdef KVADRAKART_HAVE_LIBJPEG
  const std::uint64_t start = file_position(stream);
  jpeg_decompress_struct decoder{};
  jpeg_failure failure;
  use_failure(decoder, failure);
  std::vector<JSAMPLE> line;
  jpeg_data state = jpeg_data::whole;
  if (setjmp(failure.back) == 0) {
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, stream);
    if (jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK) {
      decoder.dct_method = JDCT_IFAST;
      decoder.do_fancy_upsampling = FALSE;
      jpeg_start_decompress(&decoder);
      line.resize(static_cast<std::size_t>(decoder.output_width) * decoder.output_components);
      while (decoder.output_scanline < decoder.output_height && !failure.no_data) {
        JSAMPROW row = line.data();
        jpeg_read_scanlines(&decoder, &row, 1);
      }
    }
  } else if (!failure.cut_short) {
    state = jpeg_data::no_data;  // an error in the data itself: the library's decoder gives no picture either
  }
  jpeg_destroy_decompress(&decoder);
  seek_file(stream, start);
  if (failure.no_data) return jpeg_data::no_data;
  if (failure.cut_short) return jpeg_data::cut_short;
  return state;
#else
  (void)stream;
  return jpeg_data::whole;
#endif
}
