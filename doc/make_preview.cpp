// Writes a small PNG preview of a picture, for the README.
//
//   kvadrakart_preview PICTURE PREVIEW.png WIDTH
//
// The preview keeps the picture's proportions; WIDTH is its width in pixels.
#include "picture/picture_access.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PICTURE PREVIEW.png WIDTH\n", argv[0]);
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
  const bool saved = preview != nullptr && FreeImage_Save(FIF_PNG, preview, argv[2], PNG_Z_BEST_COMPRESSION);
  FreeImage_Unload(preview);
  FreeImage_Unload(picture);
  return saved ? 0 : 1;
}
