// Reprojection: fills the N x N Van der Grinten target from the W x H
// equirectangular source, on every core.
//
// The folder's interface is this header; what it includes shows it:
// - fill.h: the fill, the arithmetic of every pixel (the grid, the column
//   plan, a row's fill and how it ends), in fill_kernel.cpp with its steps
//   on lanes in fill_lanes.h, built once for each vector path from
//   fill_on_path.cpp;
// - pipeline.h: the pipeline (the feed, in source_feed.h below it and the
//   source window, the sink, the progress, its plan
//   and its costs, the walk itself and how it ends), in pipeline_plan.cpp
//   (the bands of strips, the source rows each needs, the column plan and
//   what they take, made once), pipeline.cpp (the scheduler and each
//   worker's own state) and source_window.cpp (the ring of decoded source
//   rows and its table, its state private to its file).
#pragma once

#include "reproject/fill.h"
#include "reproject/pipeline.h"
