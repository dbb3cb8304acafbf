#include "reproject/reprojection.h"

#include "console/console.h"
#include "picture/picture_access.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// A source position: the lower neighbour column and row, the upper ones,
// and the weights toward the upper ones.
struct source_position {
  std::int64_t u, v, u_next, v_next;
  double fu, fv;
};

// Where target pixel (row, column) samples the source; fill_outcome::complete
// when the position lies within it.
fill_outcome locate_in_source(const fill_job& job, const inverse_y_terms& row_terms, int column,
                              source_position& at) {
  const double pi = job.pi;
  const double two_pi = pi + pi;
  const double half_pi = pi / 2.0;

  double longitude = 0.0;
  double latitude = 0.0;
  inverse_van_der_grinten(job.columns[column - 1], row_terms, longitude, latitude);
  longitude = floored_mod(longitude + pi, two_pi) - pi;
  latitude = floored_mod(half_pi + latitude, pi) - half_pi;

  double u = (longitude + pi) * job.W / two_pi + 0.5;
  double v = (half_pi + latitude) * job.H / pi + 0.5;
  if (!(u >= 0.5) || !(v >= 0.5)) {  // also catches a NaN
    return fill_outcome::below_range;
  }
  // The half-pixel strips before the first centres take the first column or row.
  if (u < 1.0) u = 1.0;
  if (v < 1.0) v = 1.0;
  at.fu = u - std::floor(u);
  at.fv = v - std::floor(v);
  u = std::floor(u);
  v = std::floor(v);
  if (u > job.W || v > job.H) {
    return fill_outcome::above_range;
  }
  at.u = static_cast<std::int64_t>(u);
  at.v = static_cast<std::int64_t>(v);
  at.u_next = at.u == job.W ? 1 : at.u + 1;  // columns wrap across the 180th meridian
  at.v_next = at.v == job.H ? at.v : at.v + 1;  // the top row repeats
  return fill_outcome::complete;
}

void sample_into(const fill_job& job, const source_position& at, std::uint8_t* pixel) {
  for (int c = 2; c >= 0; --c) {
    const double s00 = source_byte(job.source_bits, job.W, job.pad, at.v, at.u, c);
    const double s10 = source_byte(job.source_bits, job.W, job.pad, at.v_next, at.u, c);
    const double s01 = source_byte(job.source_bits, job.W, job.pad, at.v, at.u_next, c);
    const double s11 = source_byte(job.source_bits, job.W, job.pad, at.v_next, at.u_next, c);
    pixel[c] = static_cast<std::uint8_t>(static_cast<int>(bilinear(at.fu, at.fv, s00, s10, s01, s11)));
  }
}

void show_marks_up_to(int due, int& shown) {
  for (; shown < due; ++shown) {
    print_text(texts::progress_mark);
  }
}

// The walk in the calling thread alone, row by row, each mark printed as
// the row that completes its tenth begins.
fill_result fill_in_one_thread(const fill_job& job) {
  int marks_shown = 0;
  for (int j = 1; j <= job.N; ++j) {
    show_marks_up_to(progress_marks_due(j - 1, job.N), marks_shown);
    const fill_result result = fill_rows(job, j, j);
    if (result.outcome != fill_outcome::complete) {
      return result;
    }
  }
  return fill_result{fill_outcome::complete, 0, 0};
}

bool earlier(const fill_result& a, const fill_result& b) {
  return a.row < b.row || (a.row == b.row && a.column < b.column);
}

// The walk over all rows by `threads` workers, which take bands of rows in
// increasing order. The calling thread prints the progress marks as the count
// of finished rows grows. Returns the first failure in walk order, if any.
fill_result fill_in_parallel(const fill_job& job, unsigned threads) {
  const int N = job.N;
  const int band_rows = std::max(1, N / static_cast<int>(threads * 64));
  const int bands = (N + band_rows - 1) / band_rows;

  std::atomic<int> next_band{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  int rows_finished = 0;
  unsigned workers_running = threads;
  std::vector<fill_result> failures(threads, fill_result{fill_outcome::complete, 0, 0});

  auto work = [&](unsigned index) {
    for (;;) {
      const int band = next_band.fetch_add(1);
      if (band >= bands || stop.load()) {
        break;
      }
      const int first = band * band_rows + 1;
      const int last = std::min(N, first + band_rows - 1);
      const fill_result result = fill_rows(job, first, last);
      if (result.outcome != fill_outcome::complete) {
        // Bands are taken in increasing order, so a worker's first failure is its earliest.
        failures[index] = result;
        stop.store(true);
        break;
      }
      {
        const std::lock_guard<std::mutex> lock(mutex);
        rows_finished += last - first + 1;
      }
      changed.notify_one();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      --workers_running;
    }
    changed.notify_one();
  };

  // Under a tight memory limit not every thread may start; the walk then
  // goes on with those that did.
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    try {
      workers.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (workers.size() < threads) {
    const std::lock_guard<std::mutex> lock(mutex);
    workers_running -= threads - static_cast<unsigned>(workers.size());
  }
  if (workers.empty()) {
    return fill_in_one_thread(job);
  }

  int marks_shown = 0;
  int seen = -1;
  for (;;) {
    int finished = 0;
    bool running = true;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return rows_finished != seen || workers_running == 0; });
      finished = rows_finished;
      running = workers_running != 0;
    }
    seen = finished;
    show_marks_up_to(progress_marks_due(finished, N), marks_shown);
    if (!running) {
      break;
    }
  }
  for (auto& worker : workers) {
    worker.join();
  }

  fill_result first_failure{fill_outcome::complete, 0, 0};
  for (const auto& failure : failures) {
    if (failure.outcome != fill_outcome::complete &&
        (first_failure.outcome == fill_outcome::complete || earlier(failure, first_failure))) {
      first_failure = failure;
    }
  }
  return first_failure;
}

}  // namespace

double grid_coordinate(double pi, int k, int N) { return 2.0 * (k - 0.5) * pi / N - pi; }

std::vector<inverse_x_terms> column_terms(double pi, int N) {
  std::vector<inverse_x_terms> columns;
  columns.reserve(static_cast<std::size_t>(std::max(N, 0)));
  for (int l = 1; l <= N; ++l) {
    columns.push_back(inverse_terms_of_x(grid_coordinate(pi, l, N)));
  }
  return columns;
}

double bilinear(double fu, double fv, double s00, double s10, double s01, double s11) {
  return (1.0 - fv) * (1.0 - fu) * s00 + (1.0 - fu) * fv * s10 + (1.0 - fv) * fu * s01 + fv * fu * s11;
}

fill_result fill_rows(const fill_job& job, int first_row, int last_row) {
  for (int j = first_row; j <= last_row; ++j) {
    const inverse_y_terms row_terms = inverse_terms_of_y(grid_coordinate(job.pi, j, job.N));
    for (int l = 1; l <= job.N; ++l) {
      source_position at{};
      const fill_outcome outcome = locate_in_source(job, row_terms, l, at);
      if (outcome != fill_outcome::complete) {
        return fill_result{outcome, j, l};
      }
      sample_into(job, at, target_byte(job.target_bits, job.N, j, l, 0));
    }
  }
  return fill_result{fill_outcome::complete, 0, 0};
}

int progress_marks_due(int rows_finished, int N) {
  const int marks_every = N / 10;
  if (marks_every <= 0) {
    return 0;
  }
  return std::min(rows_finished + 1, N) / marks_every;
}

unsigned usable_cpu_count() { return cpus_this_process_may_use(); }

bool reproject_with_threads(double pi, const std::uint8_t* source_bits, int W, int H, int pad,
                            std::uint8_t* target_bits, int N, unsigned threads) {
  print_text(texts::progress_ruler);
  if (N <= 0) {
    return true;
  }
  if (threads == 0) {
    threads = usable_cpu_count();
  }
  threads = std::min(threads, static_cast<unsigned>(N));
  fill_result result{fill_outcome::complete, 0, 0};
  try {
    const std::vector<inverse_x_terms> columns = column_terms(pi, N);
    const fill_job job{pi, source_bits, W, H, pad, target_bits, N, columns.data()};
    result = threads <= 1 ? fill_in_one_thread(job) : fill_in_parallel(job, threads);
  } catch (const std::bad_alloc&) {
    print_text(texts::out_of_memory);  // the few kilobytes of column terms did not fit
    return false;
  }

  switch (result.outcome) {
    case fill_outcome::complete:
      return true;
    case fill_outcome::below_range:
      print_text(texts::range_error_low);
      return false;
    case fill_outcome::above_range:
      print_text(texts::range_error_high);
      return false;
  }
  return false;
}

bool reproject(double pi, const std::uint8_t* source_bits, int W, int H, int pad,
               std::uint8_t* target_bits, int N) {
  return reproject_with_threads(pi, source_bits, W, H, pad, target_bits, N, 0);
}
