#include "reproject/reprojection.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The source column position of a longitude: wrapped into [-pi, pi], then
// u = (lon + pi) W / (2 pi) + 0.5, where position k is column k's centre.
double source_u(const fill_job& job, double longitude) {
  const double pi = circle_pi();
  const double two_pi = pi + pi;
  longitude = floored_mod(longitude + pi, two_pi) - pi;
  return (longitude + pi) * job.source.W / two_pi + 0.5;
}

// The source row position of a latitude: wrapped into [-pi/2, pi/2], then
// v = (pi/2 + lat) H / pi + 0.5.
double source_v(const fill_job& job, double latitude) {
  const double pi = circle_pi();
  const double half_pi = pi / 2.0;
  latitude = floored_mod(half_pi + latitude, pi) - half_pi;
  return (half_pi + latitude) * job.source.H / pi + 0.5;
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

bool earlier(const fill_result& a, const fill_result& b) {
  return a.row < b.row || (a.row == b.row && a.column < b.column);
}

// The window's memory, at most: the bands waiting to be written and each
// worker's rows being filled.
constexpr std::size_t window_budget = 32u << 20;

// What each worker holds besides: its row of inverse results and source
// positions (about 20 N bytes), its band's rows and a strip encoder (a few
// times 3 N bytes and some tables). The workers together stay within this.
constexpr std::size_t workers_budget = 24u << 20;

std::size_t worker_state_bound(int N) { return 32 * static_cast<std::size_t>(N) + (128u << 10); }

// The pipeline's fixed plan: bands of whole strips in file order, a window
// of `slots` bands, each slot holding one band's strips. The bands shrink
// toward the end of the picture (each about a quarter of what is left per
// worker, within 1 .. strips_per_band strips), so that the workers finish
// together without small bands all along.
struct band_plan {
  int N;
  int rows_per_strip;
  int strips_per_band;  // the largest band
  int bands;
  int slots;
  std::size_t strip_capacity;
  std::size_t row_bytes;
  std::vector<int> first_strips;  // of each band, and one past the last strip at the end

  int first_file_row(int band) const { return first_strips[static_cast<std::size_t>(band)] * rows_per_strip; }
  int row_count(int band) const {
    return std::min(N, first_strips[static_cast<std::size_t>(band) + 1] * rows_per_strip) - first_file_row(band);
  }
};

band_plan plan_bands(int N, const row_sink& sink, unsigned workers) {
  band_plan plan{};
  plan.N = N;
  plan.rows_per_strip = std::max(1, std::min(sink.rows_per_strip, N));
  plan.strip_capacity = sink.strip_capacity;
  plan.row_bytes = 3 * static_cast<std::size_t>(N);
  plan.slots = static_cast<int>(workers == 1 ? 1 : 8 * workers);
  const int strips = (N + plan.rows_per_strip - 1) / plan.rows_per_strip;
  // The largest band: about four bands per worker at the start, fewer
  // strips where the window's budget asks for it.
  const int balanced = std::max(1, strips / static_cast<int>(4 * workers));
  const std::size_t per_strip =
      static_cast<std::size_t>(plan.slots) * plan.strip_capacity + workers * plan.rows_per_strip * plan.row_bytes;
  const auto affordable =
      static_cast<int>(std::min<std::size_t>(window_budget / std::max<std::size_t>(per_strip, 1), INT32_MAX));
  plan.strips_per_band = std::max(1, std::min(balanced, affordable));
  for (int first = 0; first < strips;) {
    plan.first_strips.push_back(first);
    const int share = (strips - first) / static_cast<int>(4 * workers);
    first += std::max(1, std::min(plan.strips_per_band, share));
  }
  plan.first_strips.push_back(strips);
  plan.bands = static_cast<int>(plan.first_strips.size()) - 1;
  return plan;
}

// One slot of the window: a band's strips, compressed, and their sizes.
struct band_slot {
  // Not zeroed when set up: every byte is written before it is read, and the
  // pages are first touched by the workers that fill them.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::vector<std::size_t> sizes;
  int band = -1;  // the band it holds once that band is ready
};

// What filling and encoding one band came to.
struct band_outcome {
  fill_result fill;
  bool encoded;
};

// Fills band `band` into `rows` (file order) and makes its strips in `slot`.
band_outcome make_band(const fill_job& job, const band_plan& plan, const row_sink& sink, unsigned worker, int band,
                       std::uint8_t* rows, double* scratch, band_slot& slot) {
  const int first = plan.first_file_row(band);
  const int count = plan.row_count(band);
  for (int r = 0; r < count; ++r) {
    const fill_result result = fill_row(job, job.N - (first + r), rows + r * plan.row_bytes, scratch);
    if (result.outcome != fill_outcome::complete) {
      return band_outcome{result, true};
    }
  }
  int strip = 0;
  for (int r = 0; r < count; r += plan.rows_per_strip, ++strip) {
    const int strip_rows = std::min(plan.rows_per_strip, count - r);
    const std::size_t size = sink.encode(sink.context, worker, first + r, rows + r * plan.row_bytes, strip_rows,
                                         slot.bytes.get() + strip * plan.strip_capacity);
    if (size == 0) {
      return band_outcome{fill_result{fill_outcome::complete, 0, 0}, false};
    }
    slot.sizes[strip] = size;
  }
  return band_outcome{fill_result{fill_outcome::complete, 0, 0}, true};
}

bool write_band(const band_plan& plan, const row_sink& sink, int band, const band_slot& slot) {
  const int strips = (plan.row_count(band) + plan.rows_per_strip - 1) / plan.rows_per_strip;
  for (int strip = 0; strip < strips; ++strip) {
    if (!sink.write(sink.context, slot.bytes.get() + strip * plan.strip_capacity, slot.sizes[strip])) {
      return false;
    }
  }
  return true;
}

// How the pipeline ended: the first range failure in walk order among those
// found, else whether a strip could not be encoded or written.
struct pipeline_result {
  fill_result failure{fill_outcome::complete, 0, 0};
  bool encode_failed = false;
  bool sink_failed = false;

  void note(const band_outcome& outcome) {
    if (outcome.fill.outcome != fill_outcome::complete &&
        (failure.outcome == fill_outcome::complete || earlier(outcome.fill, failure))) {
      failure = outcome.fill;
    }
    encode_failed = encode_failed || !outcome.encoded;
  }
  bool ok() const { return failure.outcome == fill_outcome::complete && !encode_failed && !sink_failed; }
};

// The pipeline in the calling thread alone: each band filled, encoded and
// written in turn.
pipeline_result run_in_one_thread(const fill_job& job, const band_plan& plan, const row_sink& sink,
                                  const fill_progress& progress, std::uint8_t* rows, double* scratch, band_slot& slot) {
  pipeline_result result;
  int rows_written = 0;
  for (int band = 0; band < plan.bands && result.ok(); ++band) {
    result.note(make_band(job, plan, sink, 0, band, rows, scratch, slot));
    if (result.ok() && !write_band(plan, sink, band, slot)) {
      result.sink_failed = true;
    }
    if (result.ok()) {
      rows_written += plan.row_count(band);
      progress.rows_written(progress.context, rows_written);
    }
  }
  return result;
}

// The pipeline on `workers` threads. Workers take bands in file order while
// the window has room for them (a band at most `slots` ahead of the oldest
// unwritten one), fill and encode them into their slot; the calling thread
// writes the bands in order, frees their slots and prints the marks. The
// order of the file and of the marks comes from the band numbers alone.
pipeline_result run_on_workers(const fill_job& job, const band_plan& plan, const row_sink& sink,
                               const fill_progress& progress, unsigned workers,
                               std::vector<std::vector<std::uint8_t>>& rows, std::vector<std::vector<double>>& scratch,
                               std::vector<band_slot>& slots) {
  std::mutex mutex;
  std::condition_variable room;   // a slot was freed, or the pipeline stops
  std::condition_variable ready;  // a band is ready, or the pipeline stops
  int next_band = 0;
  int bands_written = 0;
  bool stop = false;
  unsigned workers_running = workers;
  pipeline_result result;

  auto work = [&](unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      room.wait(lock, [&] { return stop || next_band >= plan.bands || next_band < bands_written + plan.slots; });
      if (stop || next_band >= plan.bands) {
        break;
      }
      const int band = next_band++;
      band_slot& slot = slots[static_cast<std::size_t>(band % plan.slots)];
      lock.unlock();
      const band_outcome outcome =
          make_band(job, plan, sink, worker, band, rows[worker].data(), scratch[worker].data(), slot);
      lock.lock();
      result.note(outcome);
      if (!result.ok()) {
        stop = true;
        room.notify_all();
        break;
      }
      slot.band = band;
      if (band == bands_written) {
        ready.notify_one();  // the band the writer waits for; others it finds in their slots later
      }
    }
    --workers_running;
    ready.notify_one();
  };

  // Under a tight memory limit not every thread may start; the pipeline then
  // goes on with those that did, or in the calling thread alone.
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned t = 0; t < workers; ++t) {
    try {
      threads.push_back(start_thread_without_interruptions([&work, t] { work(t); }));
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (threads.empty()) {
    return run_in_one_thread(job, plan, sink, progress, rows[0].data(), scratch[0].data(), slots[0]);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    workers_running -= workers - static_cast<unsigned>(threads.size());
  }

  int rows_written = 0;
  for (int band = 0; band < plan.bands; ++band) {
    band_slot& slot = slots[static_cast<std::size_t>(band % plan.slots)];
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return stop || slot.band == band || workers_running == 0; });
      if (slot.band != band) {
        break;  // stopped, or no worker is left to make it
      }
    }
    const bool written = write_band(plan, sink, band, slot);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      slot.band = -1;
      ++bands_written;
      if (!written) {
        result.sink_failed = true;
        stop = true;
      }
    }
    room.notify_all();
    if (!written) {
      break;
    }
    rows_written += plan.row_count(band);
    progress.rows_written(progress.context, rows_written);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  room.notify_all();
  for (auto& thread : threads) {
    thread.join();
  }
  return result;
}

}  // namespace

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
    latitudes[k] = source_v(job, latitudes[k]);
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

unsigned reprojection_workers(unsigned cpus, int N) {
  // As many as the memory budget holds, whatever the number of CPUs: 16 for
  // a side of 43200, 30 for 21600.
  const std::size_t affordable = std::max<std::size_t>(1, workers_budget / worker_state_bound(std::max(N, 1)));
  const std::size_t workers = std::min<std::size_t>({std::max(cpus, 1u), affordable, static_cast<std::size_t>(std::max(N, 1))});
  return static_cast<unsigned>(workers);
}

fill_result reproject_into(const source_raster& source, int N, const row_sink& sink, unsigned workers,
                           const fill_progress& progress) {
  // The whole window is set up before the first row, so that a lack of
  // memory is reported before any work is done.
  band_plan plan;
  column_plan columns;
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::vector<double>> scratch;
  std::vector<band_slot> slots;
  try {
    plan = plan_bands(N, sink, workers);
    columns = plan_columns(N);
    rows.resize(workers);
    scratch.resize(workers);
    for (unsigned w = 0; w < workers; ++w) {
      rows[w].resize(static_cast<std::size_t>(plan.strips_per_band) * plan.rows_per_strip * plan.row_bytes);
      scratch[w].resize(fill_scratch_size(columns));
    }
    slots.resize(static_cast<std::size_t>(plan.slots));
    for (auto& slot : slots) {
      slot.bytes.reset(new std::uint8_t[static_cast<std::size_t>(plan.strips_per_band) * plan.strip_capacity]);
      slot.sizes.resize(static_cast<std::size_t>(plan.strips_per_band));
    }
  } catch (const std::bad_alloc&) {
    return fill_result{fill_outcome::no_memory_at_start, 0, 0};
  }

  progress.rows_written(progress.context, 0);
  const fill_job job{source, N, &columns};
  const pipeline_result result =
      workers <= 1 ? run_in_one_thread(job, plan, sink, progress, rows[0].data(), scratch[0].data(), slots[0])
                   : run_on_workers(job, plan, sink, progress, workers, rows, scratch, slots);
  if (result.failure.outcome != fill_outcome::complete) {
    return result.failure;
  }
  if (result.encode_failed) {
    return fill_result{fill_outcome::no_memory_midway, 0, 0};
  }
  return fill_result{result.sink_failed ? fill_outcome::sink_failed : fill_outcome::complete, 0, 0};
}
