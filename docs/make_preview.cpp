// Writes a small preview of a picture: PNG previews for the README, small
// JPEG maps for tests.
//
//   kvadrakart_preview PICTURE PREVIEW.png|.jpg|.tif WIDTH
//
// The preview keeps the picture's proportions; WIDTH is its width in pixels.
#include "picture/picture_access.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PICTURE PREVIEW.png|.jpg|.tif WIDTH\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[3]);
  prepare_image_library();
  FIBITMAP* picture = FreeImage_Load(FreeImage_GetFileType(argv[1], 0), argv[1], 0);
  if (picture == nullptr || width <= 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const int height = static_cast<int>(static_cast<long long>(width) * FreeImage_GetHeight(picture) /
                                      FreeImage_GetWidth(picture));
  FIBITMAP* preview = FreeImage_Rescale(picture, width, height, FILTER_CATMULLROM);
  const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(argv[2]);
  const int flags = format == FIF_PNG ? PNG_Z_BEST_COMPRESSION : 0;
  const bool saved = preview != nullptr && format != FIF_UNKNOWN && FreeImage_Save(format, preview, argv[2], flags);
  FreeImage_Unload(preview);
  FreeImage_Unload(picture);
  return saved ? 0 : 1;
}
