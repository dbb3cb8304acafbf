// The pipeline's plan in its parts: the target's strips grouped into bands,
// the source rows each band needs (the types in pipeline.h) and the output
// window's slots. Private to reproject/.
#pragma once

#include "reproject/pipeline.h"

#include <cstddef>

// The output window's slots for `workers` workers: eight a worker, so that
// a band that is slow to finish holds no worker up; one for one worker.
int output_slots(unsigned workers);

// The bands for side N, strips of `rows_per_strip` rows of at most
// `strip_capacity` bytes, shared out for `workers` workers.
band_plan plan_bands(int N, int rows_per_strip, std::size_t strip_capacity, unsigned workers);

// The source rows each band of `bands` needs, for a source of H rows.
band_needs plan_needs(const band_plan& bands, int H);
