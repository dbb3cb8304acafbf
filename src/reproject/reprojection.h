// Reprojection: fills the N x N Van der Grinten target from the W x H
// equirectangular source, on every core.
//
// The folder's rooms, under this one header:
// - fill.h: the fill's interface, the arithmetic of every pixel (the grid,
//   the column plan, a row's fill), in fill_kernel.cpp with its steps on
//   lanes in fill_lanes.h, built once for each vector path (fill_avx2.cpp,
//   fill_one_lane.cpp);
// - pipeline.h: the pipeline's interface (the feed, the sink, the progress,
//   the outcome and the walk itself), in pipeline.cpp, the scheduler and
//   each worker's own state, over band_plan (the bands of strips and the
//   source rows each needs) and source_window (the ring of decoded source
//   rows and its table, its state private to its file).
#pragma once

#include "reproject/fill.h"
#include "reproject/pipeline.h"
