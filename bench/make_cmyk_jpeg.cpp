// Writes a picture as a CMYK JPEG in Adobe's inverted form (as Photoshop
// writes them), through libjpeg: the inks of each pixel are 255 - red,
// 255 - green, 255 - blue and no black, so that it decodes to the colours
// of the source again.
//
//   kvadrakart_make_cmyk SOURCE CMYK.jpg [QUALITY]
#include "support/cmyk_jpeg.h"
#include "support/in_memory.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE CMYK.jpg [QUALITY]\n", argv[0]);
    return 2;
  }
  const decoded_picture source = decode_picture(argv[1]);
  if (source.outcome != source_outcome::ready) return 1;
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(source.W);
  const bool written = write_cmyk_jpeg(argv[2], source.W, source.H, JCS_CMYK, true, argc > 3 ? std::atoi(argv[3]) : 90,
                                       [&](int y, std::uint8_t* inks) {
    // Rows from the top; the decoded picture holds row 1 (the bottom) first.
    const std::uint8_t* in = source.bytes.data() + static_cast<std::size_t>(source.H - 1 - y) * row_bytes;
    for (int x = 0; x < source.W; ++x) {
      inks[4 * x] = in[3 * x + 2];  // Adobe stores 255 - ink: cyan 255 - red is stored as red
      inks[4 * x + 1] = in[3 * x + 1];
      inks[4 * x + 2] = in[3 * x];
      inks[4 * x + 3] = 255;
    }
  });
  return written ? 0 : 1;
}
