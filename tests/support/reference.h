// A plain transcription of the formulas, one operation after another, with
// every square and cube taken by pow: the tool's own results must match it
// bit for bit. The squares are the compiler's pow(v, 2), which it makes the
// product v * v (exact to the last bit, so any C or C++ compiler may);
// acos, cos and the cubes' pow are the tool's own, glibc's code for
// processors without FMA.
#pragma once

#include <cstdint>

void reference_inverse(double x, double y, double& longitude, double& latitude);

// The argument t = cos(3 theta1) the inverse of (x, y) takes the arc cosine
// of, as reference_inverse forms it (for timing the library calls alone).
double reference_arc_cosine_argument(double x, double y);

// Fills target row j (1 at the bottom) into `row` (3 N bytes). Returns
// false at the first position out of range.
bool reference_fill_row(const std::uint8_t* source, int W, int H, int pad, std::uint8_t* row, int N, int j);

// Fills an N x N target (rows of 3 N bytes) from a W x H source whose rows
// are 3 W + pad bytes, one thread, bottom row first. Returns false at the
// first position out of range.
bool reference_fill(const std::uint8_t* source, int W, int H, int pad, std::uint8_t* target, int N);
