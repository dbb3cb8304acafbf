/*
 * Encodes a four-component JPEG through libjpeg, asking the caller's function for each row just
 * before compressing it, so that one row of samples is held at a time.
 */
#include "support/cmyk_jpeg.h"

#include <vector>

bool write_cmyk_jpeg(const std::string& path, int W, int H, J_COLOR_SPACE space, bool adobe, int quality,
                     const std::function<void(int y, std::uint8_t* inks)>& row) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  jpeg_compress_struct encoder{};
  jpeg_error_mgr errors{};
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  jpeg_stdio_dest(&encoder, out);
  encoder.image_width = static_cast<JDIMENSION>(W);
  encoder.image_height = static_cast<JDIMENSION>(H);
  encoder.input_components = 4;
  encoder.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&encoder);
  jpeg_set_colorspace(&encoder, space);
  jpeg_set_quality(&encoder, quality, TRUE);
  // Must follow jpeg_set_colorspace, which sets this flag itself for CMYK and YCCK.
  encoder.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&encoder, TRUE);
  std::vector<JSAMPLE> line(static_cast<std::size_t>(W) * 4);
  while (encoder.next_scanline < encoder.image_height) {
    row(static_cast<int>(encoder.next_scanline), line.data());
    JSAMPROW rows = line.data();
    jpeg_write_scanlines(&encoder, &rows, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
  return std::fclose(out) == 0;
}
