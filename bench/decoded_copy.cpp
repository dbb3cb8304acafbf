// Writes the source exactly as the tool decodes it into an uncompressed
// strip TIFF, so that a run on it reads the same pixels without a decoder
// in the way.
//
//   kvadrakart_decoded_copy SOURCE COPY.tif
#include "picture/picture_access.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE COPY.tif\n", argv[0]);
    return 2;
  }
  prepare_image_library();
  const file_ptr stream = open_source(argv[1]);
  if (stream == nullptr) return 1;
  bool cut_short = false;
  const picture_ptr picture = load_picture(identify_picture(stream.get()), stream.get(), cut_short);
  return picture != nullptr && FreeImage_Save(FIF_TIFF, picture.get(), argv[2], TIFF_NONE) ? 0 : 1;
}
