// Private to picture access: checks of a source's coded data for the kinds
// the image library decodes whole, which would otherwise draw damaged data
// without a word. Both read from the stream's current position on, and leave
// it where it was.
#pragma once

#include <cstdio>

// How a JPEG's data ends: whole; cut short (libjpeg fills the rest); or
// before its first complete row of blocks (no picture at all).
enum class jpeg_data { whole, cut_short, no_data };
jpeg_data check_jpeg_data(std::FILE* stream);

// Whether libtiff decodes every strip or tile of the first image.
bool tiff_blocks_decode(std::FILE* stream);
