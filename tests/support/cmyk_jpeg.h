// Four-component JPEGs written through libjpeg, for the tests and the
// benchmarks (no test framework here, so that both can use it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <cstdio>
#include <jpeglib.h>

// Writes a W x H JPEG whose rows (from the top) `row` fills with four
// samples a pixel, cyan, magenta, yellow and black as libjpeg takes them:
// stored as CMYK or YCCK (`space`), with Adobe's marker (the inks stored
// inverted, as Photoshop writes them) or without it (the plain form), at
// the given quality. False when the file cannot be written.
bool write_cmyk_jpeg(const std::string& path, int W, int H, J_COLOR_SPACE space, bool adobe, int quality,
                     const std::function<void(int y, std::uint8_t* inks)>& row);
