// Writes a picture as a CMYK JPEG in Adobe's inverted form (as Photoshop
// writes them), through libjpeg: the inks of each pixel are 255 - red,
// 255 - green, 255 - blue and no black, so that it decodes to the colours
// of the source again.
//
//   kvadrakart_make_cmyk SOURCE CMYK.jpg [QUALITY]
#include "support/in_memory.h"

#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE CMYK.jpg [QUALITY]\n", argv[0]);
    return 2;
  }
  const decoded_picture source = decode_picture(argv[1]);
  if (source.outcome != source_outcome::ready) return 1;
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  jpeg_compress_struct encoder{};
  jpeg_error_mgr errors{};
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  jpeg_stdio_dest(&encoder, out);
  encoder.image_width = static_cast<JDIMENSION>(source.W);
  encoder.image_height = static_cast<JDIMENSION>(source.H);
  encoder.input_components = 4;
  encoder.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, argc > 3 ? std::atoi(argv[3]) : 90, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  std::vector<JSAMPLE> line(static_cast<std::size_t>(source.W) * 4);
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(source.W);
  while (encoder.next_scanline < encoder.image_height) {
    // Rows from the top; the decoded picture holds row 1 (the bottom) first.
    const std::uint8_t* in = source.bytes.data() + (source.H - 1 - encoder.next_scanline) * row_bytes;
    for (int x = 0; x < source.W; ++x) {
      line[4 * x] = in[3 * x + 2];  // Adobe stores 255 - ink: cyan 255 - red is stored as red
      line[4 * x + 1] = in[3 * x + 1];
      line[4 * x + 2] = in[3 * x];
      line[4 * x + 3] = 255;
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  return std::fclose(out) == 0 ? 0 : 1;
}
