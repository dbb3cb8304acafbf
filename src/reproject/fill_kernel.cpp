// The fill kernel: every target pixel's arithmetic. The grid, the column
// plan, a row's inverse in groups, the source position and the bilinear
// blend (fill.h); once the column plan is made (plan_columns), nothing
// here allocates, locks or knows of threads.
#include "reproject/fill_kernel.h"
#include "reproject/fill.h"


#include "lanes/lanes.h"

#include <cstdint>
#include <vector>

double source_row_position(int H, double latitude) {
  const double pi = circle_pi();
  const double half_pi = pi / 2.0;
  latitude = floored_mod(half_pi + latitude, pi) - half_pi;
  return (half_pi + latitude) * H / pi + 0.5;
}

double grid_coordinate(int k, int N) {
  const double pi = circle_pi();
  return 2.0 * (k - 0.5) * pi / N - pi;
}

column_plan plan_columns(int N) {
  column_plan plan;
  std::vector<inverse_x_terms> columns;
  columns.reserve(static_cast<std::size_t>(N));
  for (int l = 1; l <= N; ++l) {
    const double x = grid_coordinate(l, N);
    columns.push_back(inverse_terms_of_x(x));
  }
  plan.terms.assign(columns.size(), 0);
  plan.mirrored.assign(columns.size(), 0);
  for (int l = 1; l <= N; ++l) {
    const inverse_x_terms& x = columns[l - 1];
    const int m = N + 1 - l;
    if (m < l && x.X != 0.0 && x.X == -columns[m - 1].X) {
      plan.terms[l - 1] = plan.terms[m - 1];
      plan.mirrored[l - 1] = 1;
      continue;
    }
    plan.terms[l - 1] = static_cast<int>(plan.X2.size());
    plan.X2.push_back(x.X2);
    plan.one_plus_X2.push_back(x.one_plus_X2);
    plan.two_X.push_back(x.two_X);
  }
  while (plan.in_order < N && plan.terms[plan.in_order] == plan.in_order && plan.mirrored[plan.in_order] == 0) {
    ++plan.in_order;
  }
  return plan;
}

// The inverse's results for the distinct columns, then each column's
// longitude and source row, with a lane of columns to spare.
std::size_t fill_scratch_size(const column_plan& columns) {
  return 2 * columns.X2.size() + 2 * (columns.terms.size() + most_lanes());
}

fill_result fill_row(const fill_job& job, int j, std::uint8_t* row, double* scratch) {
#define KVADRAKART_FILL_ENTRY(path, ...) fill_row_##path,
  using fill_function = fill_result (*)(const fill_job&, int, std::uint8_t*, double*);
  static const fill_function by_path[] = {KVADRAKART_VECTOR_PATHS(KVADRAKART_FILL_ENTRY)};
#undef KVADRAKART_FILL_ENTRY
  return on_path_in_use(by_path)(job, j, row, scratch);
}
