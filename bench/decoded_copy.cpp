// Writes the source exactly as the tool decodes it into an uncompressed
// strip TIFF, so that a run on it reads the same pixels without a decoder
// in the way.
//
//   kvadrakart_decoded_copy SOURCE COPY.tif
#include "support/in_memory.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE COPY.tif\n", argv[0]);
    return 2;
  }
  const decoded_picture decoded = decode_picture(argv[1]);
  if (decoded.outcome != source_outcome::ready) return 1;
  FIBITMAP* picture = FreeImage_Allocate(decoded.W, decoded.H, 24);
  if (picture == nullptr) return 1;
  for (int r = 0; r < decoded.H; ++r) {
    std::memcpy(FreeImage_GetScanLine(picture, r), decoded.bytes.data() + 3 * static_cast<std::size_t>(decoded.W) * r,
                3 * static_cast<std::size_t>(decoded.W));
  }
  const bool saved = FreeImage_Save(FIF_TIFF, picture, argv[2], TIFF_NONE) != 0;
  FreeImage_Unload(picture);
  return saved ? 0 : 1;
}
