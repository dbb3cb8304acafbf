// The result's own TIFF writer, on libtiff: the file FreeImage_Save writes
// for a 24-bit picture with its default TIFF options, but written strip by
// strip as the strips are made, compressed on any thread, and as a BigTIFF
// when it could pass the classic format's 4 GiB.
#include "writing/writing.h"

#include "writing/strip_lzw.h"
#include "platform/files.h"
#include "platform/result_file.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

struct strip_encoder {
  int N = 0;
  int rows_per_strip = 0;
  // The strips compressed at once, in the file's channel order, predicted;
  // its memory first touched as it is used, on the worker's thread.
  std::unique_ptr<std::uint8_t[]> predicted;
  std::size_t predicted_size = 0;
  lzw_dictionary dictionaries[2];       // one for each of two strips compressed at once
  lzw_lane_dictionaries lanes;          // for sixteen at once, where the vector path has the search
};

int strips_compressed_at_once() { return lzw_lanes_in_use() ? lzw_strips_at_once : 2; }

namespace {

// Whether an encoder asked to compress sixteen strips at once where it can
// does.
bool sixteen_at_once(bool sixteen) { return sixteen && lzw_lanes_in_use(); }

// The predicted rows of the strips it compresses at once (sixteen strips
// of several rows; strips of one row are predicted as the lanes search
// them), and the 16 bytes past the last that the lanes' search may read.
std::size_t predicted_bytes(int N, bool sixteen) {
  const auto rows = static_cast<std::size_t>(tiff_rows_per_strip(N));
  return static_cast<std::size_t>(sixteen_at_once(sixteen) && rows > 1 ? lzw_strips_at_once : 2) *
             result_row_bytes(N) * rows +
         16;
}

}  // namespace

struct tiff_output {
  TIFF* tiff = nullptr;
  result_file_ptr file;
  std::FILE* stream = nullptr;  // the file's stream
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  std::uint32_t next_strip = 0;
  bool write_failed = false;
  // The stream's buffer: a result goes to the system in writes of 256 KiB,
  // where the stream's own 4 KiB made a write of every 4 KiB (43,000 for a
  // 21600 result), each taking the writing thread from the work.
  char buffer[256 * 1024];
};

namespace {

// The file's first bytes: the header that every libtiff handle writes.
constexpr std::uint64_t header_bytes = 8;

// The resolution FreeImage writes for a bitmap of its default 72 dots per inch.
constexpr double pixels_per_inch = 72.0;

// ---- libtiff's I/O procedures for the result file --------------------------

tmsize_t output_read(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t output_write(thandle_t handle, void* data, tmsize_t size) {
  auto* output = static_cast<tiff_output*>(handle);
  const auto count = static_cast<std::size_t>(size);
  const std::size_t written = std::fwrite(data, 1, count, output->stream);
  if (written != count) {
    output->write_failed = true;
  }
  // Each time the file grows past another 4 MiB the disk write of what is
  // there is started, so that the closing flush has little left to wait for.
  constexpr std::uint64_t step = 4u << 20;
  output->position += written;
  if (output->position > output->end) {
    if (output->position / step != output->end / step) {
      start_writing_to_disk(output->stream);
    }
    output->end = output->position;
  }
  return static_cast<tmsize_t>(written);
}

toff_t output_seek(thandle_t handle, toff_t offset, int origin) {
  auto* output = static_cast<tiff_output*>(handle);
  std::uint64_t target = offset;
  if (origin == SEEK_CUR) {
    target = output->position + offset;
  } else if (origin == SEEK_END) {
    target = output->end + offset;
  }
  // libtiff seeks to where each strip goes, which is where the last ended:
  // the stream is left as it is there, its buffer not flushed.
  if (target == output->position) {
    return target;
  }
  if (!seek_file(output->stream, target)) {
    output->write_failed = true;
    return static_cast<toff_t>(-1);
  }
  output->position = target;
  return target;
}

int output_close(thandle_t) { return 0; }
int no_mapping(thandle_t, void**, toff_t*) { return 0; }
void no_unmapping(thandle_t, void*, toff_t) {}

// libtiff's errors and warnings on the writer's handle: not written
// anywhere (a failure is seen in the calls' results), whatever handlers
// the process has.
int quiet_tiff_message(TIFF*, void*, const char*, const char*, va_list) { return 1; }

toff_t output_size(thandle_t handle) { return static_cast<tiff_output*>(handle)->end; }

// The tags of FreeImage's default TIFF of a 24-bit picture of side N: RGB,
// 8 bits a channel, LZW with the horizontal predictor, top row first, 72
// pixels per inch.
bool set_picture_tags(TIFF* tiff, int N) {
  const auto w = static_cast<std::uint32_t>(N);
  const auto h = static_cast<std::uint32_t>(N);
  bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_XRESOLUTION, pixels_per_inch) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_YRESOLUTION, pixels_per_inch) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1;
  ok = ok && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, static_cast<std::uint32_t>(-1))) == 1;
  return ok;
}

}  // namespace

int tiff_rows_per_strip(int N) {
  // libtiff's default strip of about 8 KiB, as FreeImage asks for it.
  const auto row_bytes = static_cast<std::int64_t>(result_row_bytes(N));
  return static_cast<int>(std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(row_bytes, 1)));
}

std::size_t strip_size_bound(int N, int rows) {
  // libtiff's LZW writes at most one code of at most 12 bits for each input
  // byte, plus a clear code at the start, one more each time its table of
  // 4094 - 258 entries fills or its compression-ratio check (every 10000
  // bytes) resets it, and two codes and a partial byte at the end: at most
  // 1.5 (n + n/2000 + 5) + 2 bytes for n input bytes. The predictor keeps
  // the size.
  const std::size_t n = result_row_bytes(N) * static_cast<std::size_t>(rows);
  return n + n / 2 + n / 1000 + 16;
}

std::uint64_t tiff_file_size_bound(int N) {
  const int rows = tiff_rows_per_strip(N);
  const std::uint64_t strips = (static_cast<std::uint64_t>(N) + rows - 1) / rows;
  const std::uint64_t full = static_cast<std::uint64_t>(N) / rows;
  const int rest = N % rows;
  std::uint64_t bytes = header_bytes + full * strip_size_bound(N, rows);
  if (rest > 0) {
    bytes += strip_size_bound(N, rest);
  }
  // Two tables of one 8-byte entry per strip (the BigTIFF size, so the
  // bound holds for both), and the directory with its out-of-line values.
  bytes += 2 * 8 * strips + 1024;
  return bytes;
}

bool needs_big_tiff(int N) { return tiff_file_size_bound(N) > 0xFFFFFFFFull; }

std::size_t strip_encoder_bytes(int N, bool sixteen) {
  return sizeof(strip_encoder) + 2 * lzw_dictionary_bytes +
         (sixteen_at_once(sixteen) ? lzw_lane_dictionaries_bytes : 0) + predicted_bytes(N, sixteen);
}

encoder_ptr open_strip_encoder(int N, bool sixteen) {
  encoder_ptr encoder(new (std::nothrow) strip_encoder);
  if (encoder == nullptr) {
    return nullptr;
  }
  encoder->N = N;
  encoder->rows_per_strip = tiff_rows_per_strip(N);
  encoder->predicted_size = predicted_bytes(N, sixteen);
  encoder->predicted.reset(new (std::nothrow) std::uint8_t[encoder->predicted_size]);
  if (encoder->predicted == nullptr) {
    return nullptr;
  }
  if (sixteen_at_once(sixteen) && !make_lzw_lane_dictionaries(encoder->lanes)) {
    return nullptr;
  }
  for (lzw_dictionary& dictionary : encoder->dictionaries) {
    if (!make_lzw_dictionary(dictionary)) {
      return nullptr;
    }
  }
  return encoder;
}

std::size_t encode_strip(strip_encoder* encoder, const std::uint8_t* rows, int row_count, std::uint8_t* out,
                         std::size_t capacity) {
  if (row_count <= 0 || row_count > encoder->rows_per_strip) {
    return 0;
  }
  const std::size_t bytes = result_row_bytes(encoder->N) * static_cast<std::size_t>(row_count);
  predict_rows(rows, encoder->N, row_count, encoder->predicted.get());
  return lzw_compress(encoder->dictionaries[0], encoder->predicted.get(), bytes, out, capacity);
}

bool encode_strips(strip_encoder* encoder, const std::uint8_t* rows, int row_count, std::uint8_t* out,
                   std::size_t capacity, std::size_t* sizes) {
  const int per_strip = encoder->rows_per_strip;
  const std::size_t row_bytes = result_row_bytes(encoder->N);
  int strip = 0;
  int r = 0;
  // Sixteen whole strips at a time where the lanes have the search, then
  // two at a time, then a strip alone where one is left.
  const std::size_t strip_bytes = row_bytes * static_cast<std::size_t>(per_strip);
  if (encoder->lanes.slots != nullptr) {
    const int band_rows = lzw_strips_at_once * per_strip;
    for (; row_count - r >= band_rows; strip += lzw_strips_at_once, r += band_rows) {
      const std::uint8_t* band = rows + static_cast<std::size_t>(r) * row_bytes;
      // Strips of one row are predicted as they are searched; others first.
      const std::uint8_t* predicted = nullptr;
      if (per_strip > 1) {
        predict_rows(band, encoder->N, band_rows, encoder->predicted.get());
        predicted = encoder->predicted.get();
      }
      if (!lzw_compress_sixteen(encoder->lanes, predicted, band, strip_bytes,
                                out + static_cast<std::size_t>(strip) * capacity, capacity, sizes + strip)) {
        break;
      }
      for (int k = 0; k < lzw_strips_at_once; ++k) {
        if (sizes[strip + k] == 0) return false;
      }
    }
  }
  for (; r < row_count; strip += 2, r += 2 * per_strip) {
    const int first_rows = std::min(per_strip, row_count - r);
    const int second_rows = std::min(per_strip, row_count - r - first_rows);
    if (second_rows <= 0) {
      sizes[strip] = encode_strip(encoder, rows + static_cast<std::size_t>(r) * row_bytes, first_rows,
                                  out + static_cast<std::size_t>(strip) * capacity, capacity);
      if (sizes[strip] == 0) return false;
      break;
    }
    std::uint8_t* predicted = encoder->predicted.get();
    const std::size_t first_bytes = row_bytes * static_cast<std::size_t>(first_rows);
    predict_rows(rows + static_cast<std::size_t>(r) * row_bytes, encoder->N, first_rows + second_rows, predicted);
    const lzw_strip two[2] = {
        {predicted, first_bytes, out + static_cast<std::size_t>(strip) * capacity, capacity},
        {predicted + first_bytes, row_bytes * static_cast<std::size_t>(second_rows),
         out + static_cast<std::size_t>(strip + 1) * capacity, capacity},
    };
    std::size_t made[2] = {0, 0};
    lzw_compress_two(encoder->dictionaries, two, made);
    sizes[strip] = made[0];
    sizes[strip + 1] = made[1];
    if (made[0] == 0 || made[1] == 0) return false;
  }
  return true;
}

void encoder_closer::operator()(strip_encoder* encoder) const { delete encoder; }

output_ptr open_tiff_output(const std::string& name, int N, bool big) {
  output_ptr output(new (std::nothrow) tiff_output);
  if (output == nullptr) {
    return nullptr;
  }
  output->file = open_result_file(name);
  if (output->file == nullptr) {
    return nullptr;
  }
  output->stream = result_stream(output->file.get());
  std::setvbuf(output->stream, output->buffer, _IOFBF, sizeof output->buffer);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet_tiff_message, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet_tiff_message, nullptr);
  output->tiff = TIFFClientOpenExt(name.c_str(), big ? "w8" : "w", output.get(), output_read, output_write,
                                   output_seek, output_close, output_size, no_mapping, no_unmapping, options);
  TIFFOpenOptionsFree(options);
  if (output->tiff == nullptr || !set_picture_tags(output->tiff, N) ||
      TIFFDefaultStripSize(output->tiff, static_cast<std::uint32_t>(-1)) !=
          static_cast<std::uint32_t>(tiff_rows_per_strip(N))) {
    return nullptr;
  }
  return output;
}

bool append_strip(tiff_output* output, const std::uint8_t* bytes, std::size_t size) {
  const tmsize_t written = TIFFWriteRawStrip(output->tiff, output->next_strip, const_cast<std::uint8_t*>(bytes),
                                             static_cast<tmsize_t>(size));
  ++output->next_strip;
  return written == static_cast<tmsize_t>(size) && !output->write_failed;
}

bool finish_tiff_output(output_ptr output) {
  // The directory follows the strips; every write and the flush to the
  // disk must succeed before the file takes its name.
  bool saved = TIFFFlush(output->tiff) == 1;
  TIFFClose(output->tiff);
  output->tiff = nullptr;
  saved = saved && !output->write_failed && std::ferror(output->stream) == 0;
  if (!saved) {
    return false;  // the owner discards the file
  }
  output->stream = nullptr;
  return publish_result_file(std::move(output->file));
}

void output_abandoner::operator()(tiff_output* output) const {
  if (output->tiff != nullptr) {
    TIFFClose(output->tiff);
  }
  delete output;  // and with it the unpublished file
}
