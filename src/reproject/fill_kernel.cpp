// The fill kernel: every target pixel's arithmetic. The grid, the column
// plan, a row's inverse in groups, the source position and the bilinear
// blend; nothing here allocates, locks or knows of threads.
#include "reproject/fill_kernel.h"
#include "reproject/reprojection.h"

#include <cstdint>
#include <vector>

namespace {

// A source position: the lower neighbour column and row, the upper ones,
// and the weights toward the upper ones.
struct source_position {
  std::int64_t u, v, u_next, v_next;
  double fu, fv;
};

// The source column position of a longitude: wrapped into [-pi, pi], then
// u = (lon + pi) W / (2 pi) + 0.5, where position k is column k's centre.
double source_u(const fill_job& job, double longitude) {
  const double pi = circle_pi();
  const double two_pi = pi + pi;
  longitude = floored_mod(longitude + pi, two_pi) - pi;
  return (longitude + pi) * job.source.W / two_pi + 0.5;
}

// The neighbours and weights of source position (u, v); fill_outcome::complete
// when the position lies within the source.
fill_outcome locate_in_source(const fill_job& job, double u, double v, source_position& at) {
  if (!(u >= 0.5) || !(v >= 0.5)) {  // also catches a NaN
    return fill_outcome::below_range;
  }
  // The half-pixel strips before the first centres take the first column or row.
  if (u < 1.0) u = 1.0;
  if (v < 1.0) v = 1.0;
  at.fu = u - exact_floor(u);
  at.fv = v - exact_floor(v);
  u = exact_floor(u);
  v = exact_floor(v);
  if (u > job.source.W || v > job.source.H) {
    return fill_outcome::above_range;
  }
  at.u = static_cast<std::int64_t>(u);
  at.v = static_cast<std::int64_t>(v);
  at.u_next = at.u == job.source.W ? 1 : at.u + 1;  // columns wrap across the 180th meridian
  at.v_next = at.v == job.source.H ? at.v : at.v + 1;  // the top row repeats
  if (at.v < job.lowest_row || at.v_next > job.highest_row) {
    return fill_outcome::outside_window;  // never read a row the window may not hold
  }
  return fill_outcome::complete;
}

void sample_into(const fill_job& job, const source_position& at, std::uint8_t* pixel) {
  for (int c = 2; c >= 0; --c) {
    const double s00 = source_byte(job.source, at.v, at.u, c);
    const double s10 = source_byte(job.source, at.v_next, at.u, c);
    const double s01 = source_byte(job.source, at.v, at.u_next, c);
    const double s11 = source_byte(job.source, at.v_next, at.u_next, c);
    pixel[c] = static_cast<std::uint8_t>(static_cast<int>(bilinear(at.fu, at.fv, s00, s10, s01, s11)));
  }
}

}  // namespace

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

double bilinear(double fu, double fv, double s00, double s10, double s01, double s11) {
  return (1.0 - fv) * (1.0 - fu) * s00 + (1.0 - fu) * fv * s10 + (1.0 - fv) * fu * s01 + fv * fu * s11;
}

column_plan plan_columns(int N) {
  column_plan plan;
  std::vector<inverse_x_terms> columns;
  columns.reserve(static_cast<std::size_t>(N));
  for (int l = 1; l <= N; ++l) {
    columns.push_back(inverse_terms_of_x(grid_coordinate(l, N)));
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
  return plan;
}

std::size_t fill_scratch_size(const column_plan& columns) { return 2 * columns.X2.size() + columns.terms.size(); }

fill_result fill_row(const fill_job& job, int j, std::uint8_t* row, double* scratch) {
  const column_plan& columns = *job.columns;
  const int distinct = static_cast<int>(columns.X2.size());
  double* longitudes = scratch;
  double* latitudes = scratch + distinct;
  double* us = scratch + 2 * distinct;
  inverse_van_der_grinten_points(columns.X2.data(), columns.one_plus_X2.data(), columns.two_X.data(), distinct,
                                 inverse_terms_of_y(grid_coordinate(j, job.N)), longitudes, latitudes);
  // The positions first, each pass free of the byte loads, so that their
  // divisions overlap. A latitude serves its mirrored column too.
  for (int k = 0; k < distinct; ++k) {
    latitudes[k] = source_row_position(job.source.H, latitudes[k]);
  }
  for (int l = 1; l <= job.N; ++l) {
    const double longitude = longitudes[columns.terms[l - 1]];
    // A mirrored column's longitude is its mirror's negated; adding 0 as the
    // inverse's last step does makes a negated zero the +0 it gives.
    us[l - 1] = source_u(job, columns.mirrored[l - 1] != 0 ? -longitude + 0.0 : longitude);
  }
  for (int l = 1; l <= job.N; ++l) {
    source_position at{};
    const fill_outcome outcome = locate_in_source(job, us[l - 1], latitudes[columns.terms[l - 1]], at);
    if (outcome != fill_outcome::complete) {
      return fill_result{outcome, j, l};
    }
    sample_into(job, at, target_byte(row, job.N, 1, l, 0));
  }
  return fill_result{fill_outcome::complete, 0, 0};
}
