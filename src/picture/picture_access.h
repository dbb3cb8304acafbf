// Picture access: the only place that touches the image library
// (FreeImage), libjpeg, libtiff or the bytes of a bitmap. Its interface
// comes in three parts by role:
// - raster.h: the memory contract of a bitmap and the one way each byte
//   is reached (source_byte, target_byte);
// - reading.h: the opened source, decoded unit by unit;
// - writing.h: the result's own TIFF writer, strip by strip.
// The other headers of the folder are private to it.
#pragma once

#include "picture/raster.h"
#include "picture/reading.h"
#include "picture/writing.h"
