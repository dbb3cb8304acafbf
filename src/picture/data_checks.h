// Private to picture access: readings of a source's coded data apart from
// its decoding. The checks below serve the kinds the image library decodes
// whole, which would otherwise draw damaged data without a word. All read
// from the stream's current position on; the JPEG ones put it back.
#pragma once

#include <cstdio>

// The JPEG decoder's own reading of the markers up to the image data: the
// frame's size without setting up the decoder (the library's header-only
// load sets up, and zeroes, the whole decoder for progressive files:
// gigabytes for a hostile header). False when the header cannot be read.
bool read_jpeg_frame_size(std::FILE* stream, int& width, int& height);

// How a JPEG's data ends: whole; cut short (libjpeg fills the rest); or
// before its first complete row of blocks (no picture at all).
enum class jpeg_data { whole, cut_short, no_data };
jpeg_data check_jpeg_data(std::FILE* stream);

// Whether libtiff decodes every strip or tile of the first image.
bool tiff_blocks_decode(std::FILE* stream);
