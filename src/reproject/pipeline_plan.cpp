// The pipeline's plan, made once before the work: the bands' strips, the
// source rows each band may read, the column plan and what they take.
#include "reproject/pipeline_plan.h"

#include "reproject/fill_kernel.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// What the output window's slots and the workers' band rows take, at most,
// for the workers the bands are shared out for.
constexpr std::size_t output_window_budget = 32u << 20;

}  // namespace

int output_slots(const band_plan& bands, unsigned workers) {
  return workers <= 1 ? 1 : bands.slots_per_worker * static_cast<int>(workers) + bands.extra_slots;
}

band_plan plan_bands(int N, const strip_layout& layout, unsigned workers, bool wide) {
  const std::size_t strip_capacity = layout.strip_capacity;
  band_plan plan{};
  plan.N = N;
  plan.rows_per_strip = std::max(1, std::min(layout.rows_per_strip, N));
  const std::size_t bytes_a_row = row_bytes(N);
  const int strips = (N + plan.rows_per_strip - 1) / plan.rows_per_strip;
  // The largest band: about four bands per worker at the start, fewer
  // strips where the output window's budget asks for it.
  const int balanced = std::max(1, strips / static_cast<int>(4 * workers));
  plan.slots_per_worker = 8;
  const std::size_t per_strip = static_cast<std::size_t>(output_slots(plan, workers)) * strip_capacity +
                                workers * plan.rows_per_strip * bytes_a_row;
  const auto affordable = static_cast<int>(
      std::min<std::size_t>(output_window_budget / std::max<std::size_t>(per_strip, 1), INT32_MAX));
  // A band of many rows would need many source rows at once: at most about
  // N / 64 rows (and at least a strip).
  const int narrow = std::max(1, N / 64 / plan.rows_per_strip);
  plan.strips_per_band = std::max(1, std::min({balanced, affordable, narrow}));
  // Wide bands hold as many strips as the encoders compress at once, where
  // the work has bands of that many and each worker's share of the result
  // is at least four times what an encoder then holds more, which is fresh
  // memory to it (in a virtual machine some 3.5 ms a MiB, which the faster
  // search wins back in some 4 MB of strips). Their slots are large: one a
  // worker and eight more. What they take is weighed whole by the run
  // (it takes them where the source window keeps its ample rows).
  const int at_once = layout.wide_band_strips;
  const std::uint64_t share_bytes = static_cast<std::uint64_t>(N) * bytes_a_row / workers;
  if (wide && at_once > 0 && share_bytes >= 4 * static_cast<std::uint64_t>(layout.wide_encoder_bytes) &&
      std::min(balanced, narrow) >= at_once) {
    plan.slots_per_worker = 1;
    plan.extra_slots = 8;
    plan.strips_per_band = at_once;
    plan.wide = true;
  }
  for (int first = 0; first < strips;) {
    plan.first_strips.push_back(first);
    const int share = (strips - first) / static_cast<int>(4 * workers);
    first += std::max(1, std::min(plan.strips_per_band, share));
  }
  plan.first_strips.push_back(strips);
  plan.bands = static_cast<int>(plan.first_strips.size()) - 1;
  return plan;
}

namespace {

// The lowest and highest source row (file rows, with the margin) each
// target file row needs; the bands' needs are made from them.
struct row_needs {
  std::vector<int> first;
  std::vector<int> last;
};

// The rows of a band come from the lowest and highest source row that
// columns 1, N/2, N/2 + 1 and N of each of its rows need: every row of the
// Van der Grinten grid has its extremes there (the fill checks each pixel
// against the band's rows all the same).
row_needs plan_row_needs(int N, int H) {
  const int columns[] = {1, std::max(1, N / 2), std::min(N, N / 2 + 1), N};
  // The four columns' x terms once; each row's four points in one call,
  // with the bits of one point at a time.
  double X2[4], one_plus_X2[4], two_X[4];
  for (int k = 0; k < 4; ++k) {
    const inverse_x_terms x = inverse_terms_of_x(grid_coordinate(columns[k], N));
    X2[k] = x.X2;
    one_plus_X2[k] = x.one_plus_X2;
    two_X[k] = x.two_X;
  }
  std::vector<int> row_first(static_cast<std::size_t>(N));
  std::vector<int> row_last(static_cast<std::size_t>(N));
  for (int f = 0; f < N; ++f) {
    double longitudes[4], latitudes[4];
    inverse_van_der_grinten_points(X2, one_plus_X2, two_X, 4, inverse_terms_of_y(grid_coordinate(N - f, N)),
                                   longitudes, latitudes);
    int lowest = H;
    int highest = 1;
    for (const double latitude : latitudes) {
      double v = source_row_position(H, latitude);
      v = v < 1.0 ? 1.0 : v;
      const double row = exact_floor(v);
      const int at = row >= H ? H : (row < 1.0 ? 1 : static_cast<int>(row));
      lowest = std::min(lowest, at);
      highest = std::max(highest, std::min(H, at + 1));
    }
    row_first[static_cast<std::size_t>(f)] = std::max(0, H - std::min(H, highest + 2));
    row_last[static_cast<std::size_t>(f)] = std::min(H - 1, H - std::max(1, lowest - 2));
  }
  return row_needs{std::move(row_first), std::move(row_last)};
}

band_needs needs_of_bands(const band_plan& plan, const row_needs& rows) {
  const std::vector<int>& row_first = rows.first;
  const std::vector<int>& row_last = rows.last;
  band_needs needs;
  needs.first.resize(static_cast<std::size_t>(plan.bands));
  needs.last.resize(static_cast<std::size_t>(plan.bands));
  for (int band = 0; band < plan.bands; ++band) {
    const int a = plan.first_file_row(band);
    const int b = a + plan.row_count(band);
    needs.first[static_cast<std::size_t>(band)] = *std::min_element(row_first.begin() + a, row_first.begin() + b);
    needs.last[static_cast<std::size_t>(band)] = *std::max_element(row_last.begin() + a, row_last.begin() + b);
  }
  for (int band = 1; band < plan.bands; ++band) {
    needs.last[band] = std::max(needs.last[band], needs.last[band - 1]);
  }
  for (int band = plan.bands - 1; band > 0; --band) {
    needs.first[band - 1] = std::min(needs.first[band - 1], needs.first[band]);
  }
  needs.widest = 1;
  for (int band = 0; band < plan.bands; ++band) {
    needs.widest = std::max(needs.widest, needs.last[band] - needs.first[band] + 1);
  }
  return needs;
}

}  // namespace

band_needs plan_needs(const band_plan& plan, int H) { return needs_of_bands(plan, plan_row_needs(plan.N, H)); }

int least_window_rows(int H, int unit_rows, const band_needs& needs) {
  return std::min(H, needs.widest + unit_rows + 1);
}

int ample_window_rows(int H, int unit_rows, const band_needs& needs, unsigned workers, bool parallel) {
  const auto bands = static_cast<std::ptrdiff_t>(needs.first.size());
  int widest = 0;
  for (std::ptrdiff_t k = 0; k < bands; ++k) {
    const std::ptrdiff_t last_band = std::min<std::ptrdiff_t>(bands - 1, k + static_cast<std::ptrdiff_t>(workers));
    widest = std::max(widest, needs.last[static_cast<std::size_t>(last_band)] - needs.first[static_cast<std::size_t>(k)] + 1);
  }
  const std::int64_t units_ahead = parallel ? static_cast<std::int64_t>(workers) + 1 : 2;
  const std::int64_t ahead = units_ahead * unit_rows + 1;
  const std::int64_t ample = std::min<std::int64_t>(H, widest + ahead);
  return std::max(least_window_rows(H, unit_rows, needs), static_cast<int>(ample));
}

namespace {

// The plan over `bands`, with the rows' needs and the column plan given.
pipeline_plan plan_over(const band_plan& bands, int W, int H, const strip_layout& strips, unsigned workers,
                        const row_needs& rows, column_plan columns) {
  pipeline_plan plan{};
  plan.N = bands.N;
  plan.W = W;
  plan.H = H;
  plan.workers = workers;
  plan.bands = bands;
  plan.needs = needs_of_bands(plan.bands, rows);
  plan.columns = std::move(columns);
  plan.row_bytes = row_bytes(plan.N);
  plan.strip_capacity = strips.strip_capacity;
  const auto band_strips = static_cast<std::size_t>(plan.bands.strips_per_band);
  plan.slot_bytes = band_strips * plan.strip_capacity;
  plan.worker_bytes = band_strips * static_cast<std::size_t>(plan.bands.rows_per_strip) * plan.row_bytes +
                      fill_scratch_size(plan.columns) * sizeof(double) + strips.encoder_bytes;
  if (plan.bands.wide) {
    plan.worker_bytes += strips.wide_encoder_bytes;
  }
  return plan;
}

}  // namespace

pipeline_plan plan_pipeline(int N, int W, int H, const strip_layout& strips, unsigned workers, bool wide) {
  workers = std::max(workers, 1u);
  return plan_over(plan_bands(N, strips, workers, wide), W, H, strips, workers, plan_row_needs(N, H),
                   plan_columns(N));
}

pipeline_plans plan_pipelines(int N, int W, int H, const strip_layout& strips, unsigned workers) {
  workers = std::max(workers, 1u);
  const row_needs rows = plan_row_needs(N, H);
  pipeline_plans plans{};
  plans.narrow = plan_over(plan_bands(N, strips, workers), W, H, strips, workers, rows, plan_columns(N));
  const band_plan wide = plan_bands(N, strips, workers, true);
  if (wide.wide) {
    plans.wide = plan_over(wide, W, H, strips, workers, rows, plans.narrow.columns);
  }
  return plans;
}

pipeline_costs costs_of(const pipeline_plan& plan, unsigned workers, int unit_rows) {
  workers = std::max(1u, std::min(workers, plan.workers));
  const std::uint64_t unit_pointers = static_cast<std::uint64_t>(std::max(unit_rows, 0)) * sizeof(std::uint8_t*);
  pipeline_costs costs{};
  costs.output_window = static_cast<std::uint64_t>(output_slots(plan.bands, workers)) * plan.slot_bytes;
  costs.workers_state = workers * (plan.worker_bytes + unit_pointers) + unit_pointers;
  costs.least_window = static_cast<std::uint64_t>(least_window_rows(plan.H, unit_rows, plan.needs)) * 3 *
                       static_cast<std::uint64_t>(std::max(plan.W, 0));
  return costs;
}

