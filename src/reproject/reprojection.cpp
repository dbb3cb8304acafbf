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
  // A band of many rows would need many source rows at once: at most about
  // N / 64 rows (and at least a strip).
  const int narrow = std::max(1, N / 64 / plan.rows_per_strip);
  plan.strips_per_band = std::max(1, std::min({balanced, affordable, narrow}));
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
  bool source_damaged = false;
  bool source_out_of_memory = false;

  // A unit that could not be decoded stops the pipeline.
  void note_unit(unit_decoding decoded) {
    source_damaged = source_damaged || decoded == unit_decoding::damaged;
    source_out_of_memory = source_out_of_memory || decoded == unit_decoding::no_memory;
  }
  void note(const band_outcome& outcome) {
    if (outcome.fill.outcome != fill_outcome::complete &&
        (failure.outcome == fill_outcome::complete || earlier(outcome.fill, failure))) {
      failure = outcome.fill;
    }
    encode_failed = encode_failed || !outcome.encoded;
  }
  bool ok() const {
    return failure.outcome == fill_outcome::complete && !encode_failed && !sink_failed && !source_damaged &&
           !source_out_of_memory;
  }
};

// Where the fill's source rows come from: a whole source, every row in its
// table from the start; or a feed decoded unit by unit from the top of the
// picture down into a ring of rows. Rows are counted here in file order (0
// at the top), as the bands and the decoder go; source row r (1 at the
// bottom) is file row H - r.
struct source_window {
  const source_feed* feed = nullptr;
  int W = 0;
  int H = 0;
  int capacity = 0;  // rows the ring holds
  std::size_t row_bytes = 0;
  std::unique_ptr<std::uint8_t[]> ring;
  std::vector<const std::uint8_t*> table;  // row r's bytes at r - 1, or null outside the window
  const std::uint8_t* const* rows = nullptr;
  int units = 0;
  int next_unit = 0;  // the next unit to hand out
  std::vector<char> unit_done;
  int decoded = 0;    // file rows below this are decoded
  int released = 0;   // file rows below this are freed
  bool decoding = false;  // a sequential feed's unit is being decoded

  int unit_first(int unit) const { return unit * feed->unit_rows; }
  int unit_end(int unit) const { return std::min(H, (unit + 1) * feed->unit_rows); }
};

// The source rows each band may read, in file rows, with a margin of two
// rows each way for the bilinear neighbour and for rounding: from the
// lowest and highest row that columns 1, N/2, N/2 + 1 and N of each of its
// rows need (where every row of the Van der Grinten grid has its extremes;
// the fill checks each pixel against them all the same). Made monotone
// across the bands, as the window moves down the picture.
struct band_needs {
  std::vector<int> first;
  std::vector<int> last;
};

band_needs plan_needs(const band_plan& plan, int H) {
  const fill_job probe{source_raster{nullptr, 1, H}, plan.N, nullptr, 1, H};
  const int N = plan.N;
  const int columns[] = {1, std::max(1, N / 2), std::min(N, N / 2 + 1), N};
  std::vector<int> row_first(static_cast<std::size_t>(N));
  std::vector<int> row_last(static_cast<std::size_t>(N));
  for (int f = 0; f < N; ++f) {
    const double y = grid_coordinate(N - f, N);
    int lowest = H;
    int highest = 1;
    for (const int l : columns) {
      double longitude = 0.0;
      double latitude = 0.0;
      inverse_van_der_grinten(grid_coordinate(l, N), y, longitude, latitude);
      double v = source_v(probe, latitude);
      v = v < 1.0 ? 1.0 : v;
      const double row = exact_floor(v);
      const int at = row >= H ? H : (row < 1.0 ? 1 : static_cast<int>(row));
      lowest = std::min(lowest, at);
      highest = std::max(highest, std::min(H, at + 1));
    }
    row_first[static_cast<std::size_t>(f)] = std::max(0, H - std::min(H, highest + 2));
    row_last[static_cast<std::size_t>(f)] = std::min(H - 1, H - std::max(1, lowest - 2));
  }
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
  return needs;
}

// The widest span of rows any one band needs.
int widest_need(const band_needs& needs) {
  int widest = 1;
  for (std::size_t band = 0; band < needs.first.size(); ++band) {
    widest = std::max(widest, needs.last[band] - needs.first[band] + 1);
  }
  return widest;
}

// The job of one band: the source as the window has it, and the rows the
// band may read.
fill_job band_job(const fill_job& job, const source_window& window, const band_needs& needs, int band) {
  fill_job of_band = job;
  of_band.source.rows = window.rows;
  of_band.lowest_row = window.H - needs.last[static_cast<std::size_t>(band)];
  of_band.highest_row = window.H - needs.first[static_cast<std::size_t>(band)];
  return of_band;
}

// The ring row that file row f takes.
std::uint8_t* ring_row(source_window& window, int f) {
  return window.ring.get() + static_cast<std::size_t>(f % window.capacity) * window.row_bytes;
}

// Enters a decoded unit's rows in the table, marks it done and moves the
// decoded edge over every unit done.
void finish_unit(source_window& window, int unit) {
  for (int f = window.unit_first(unit); f < window.unit_end(unit); ++f) {
    window.table[static_cast<std::size_t>(window.H - 1 - f)] = ring_row(window, f);
  }
  window.unit_done[static_cast<std::size_t>(unit)] = 1;
  int u = window.decoded == window.H ? window.units : window.decoded / window.feed->unit_rows;
  while (u < window.units && window.unit_done[static_cast<std::size_t>(u)] != 0) ++u;
  window.decoded = u >= window.units ? window.H : window.unit_first(u);
}

// Frees the rows below `first` (their slots in the ring take later rows).
void release_rows(source_window& window, int first) {
  if (window.feed == nullptr) {
    return;  // a whole source keeps every row
  }
  for (int f = window.released; f < std::min(first, window.decoded); ++f) {
    window.table[static_cast<std::size_t>(window.H - 1 - f)] = nullptr;
  }
  window.released = std::max(window.released, first);
}

// The ring rows of a unit; the table learns them once the unit is decoded.
std::vector<std::uint8_t*> unit_rows(source_window& window, int unit) {
  std::vector<std::uint8_t*> rows;
  for (int f = window.unit_first(unit); f < window.unit_end(unit); ++f) {
    rows.push_back(ring_row(window, f));
  }
  return rows;
}

// Whether unit `unit` may be decoded now: the ring has room for its rows
// and, for a feed that decodes in order, no other unit is being decoded.
bool unit_may_start(const source_window& window) {
  return window.feed != nullptr && window.next_unit < window.units &&
         window.unit_end(window.next_unit) <= window.released + window.capacity &&
         (window.feed->parallel || !window.decoding);
}

// The pipeline in the calling thread alone: each band's rows decoded as it
// needs them, then the band filled, encoded and written in turn.
pipeline_result run_in_one_thread(const fill_job& job, const band_plan& plan, const band_needs& needs,
                                  source_window& window, const row_sink& sink, const fill_progress& progress,
                                  std::uint8_t* rows, double* scratch, band_slot& slot) {
  pipeline_result result;
  int rows_written = 0;
  for (int band = 0; band < plan.bands && result.ok(); ++band) {
    release_rows(window, needs.first[static_cast<std::size_t>(band)]);
    while (result.ok() && window.decoded <= needs.last[static_cast<std::size_t>(band)]) {
      const int unit = window.next_unit++;
      std::vector<std::uint8_t*> into = unit_rows(window, unit);
      const unit_decoding decoded = window.feed->decode(window.feed->context, 0, unit, into.data());
      if (decoded != unit_decoding::decoded) {
        result.note_unit(decoded);
        break;
      }
      finish_unit(window, unit);
    }
    if (!result.ok()) break;
    result.note(make_band(band_job(job, window, needs, band), plan, sink, 0, band, rows, scratch, slot));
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

// The pipeline on `workers` threads. A worker decodes the next unit of the
// source when the ring has room for it (so that the decoder never waits
// for the fill), else fills and encodes the next band once the window holds
// every row it needs and the output window has a slot for it (a band at
// most `slots` ahead of the oldest unwritten one). The calling thread
// writes the bands in order, frees their slots and reports the rows
// written. Rows are released as the oldest unfinished band moves on. The
// order of the file and of the progress comes from the band numbers alone.
pipeline_result run_on_workers(const fill_job& job, const band_plan& plan, const band_needs& needs,
                               source_window& window, const row_sink& sink, const fill_progress& progress,
                               unsigned workers, std::vector<std::vector<std::uint8_t>>& rows,
                               std::vector<std::vector<double>>& scratch, std::vector<band_slot>& slots) {
  std::mutex mutex;
  std::condition_variable change;  // work became possible, or the pipeline stops
  std::condition_variable ready;   // a band is ready, or the pipeline stops
  int next_band = 0;
  int bands_written = 0;
  std::vector<char> band_done(static_cast<std::size_t>(plan.bands), 0);
  int oldest_unfinished = 0;
  bool stop = false;
  unsigned workers_running = workers;
  pipeline_result result;

  // A feed decoded in order has a thread of its own, beside the workers,
  // so that it never waits for a worker to come free: its time overlaps the
  // fill's. A feed of units decoded in any order is decoded by the workers.
  bool own_decoder = false;
  const auto band_may_start = [&] {
    return next_band < plan.bands && next_band < bands_written + plan.slots &&
           needs.last[static_cast<std::size_t>(next_band)] < window.decoded;
  };
  const auto worker_may_decode = [&] { return !own_decoder && unit_may_start(window); };
  // Decodes the next unit; false (and the pipeline stopped) when it is damaged.
  const auto decode_next = [&](std::unique_lock<std::mutex>& lock, unsigned worker) {
    const int unit = window.next_unit++;
    window.decoding = true;
    std::vector<std::uint8_t*> into = unit_rows(window, unit);
    lock.unlock();
    const unit_decoding outcome = window.feed->decode(window.feed->context, worker, unit, into.data());
    lock.lock();
    window.decoding = false;
    if (outcome != unit_decoding::decoded) {
      result.note_unit(outcome);
      stop = true;
      ready.notify_one();
    } else {
      finish_unit(window, unit);
    }
    change.notify_all();
    return outcome == unit_decoding::decoded;
  };
  auto decode_all = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      change.wait(lock, [&] { return stop || window.next_unit >= window.units || unit_may_start(window); });
      if (stop || window.next_unit >= window.units || !decode_next(lock, 0)) {
        break;
      }
    }
  };
  auto work = [&](unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      change.wait(lock, [&] { return stop || next_band >= plan.bands || worker_may_decode() || band_may_start(); });
      if (stop || next_band >= plan.bands) {
        break;
      }
      if (worker_may_decode()) {
        if (!decode_next(lock, worker)) {
          break;
        }
        continue;
      }
      const int band = next_band++;
      band_slot& slot = slots[static_cast<std::size_t>(band % plan.slots)];
      const fill_job of_band = band_job(job, window, needs, band);
      lock.unlock();
      const band_outcome outcome =
          make_band(of_band, plan, sink, worker, band, rows[worker].data(), scratch[worker].data(), slot);
      lock.lock();
      result.note(outcome);
      if (!result.ok()) {
        stop = true;
        change.notify_all();
        break;
      }
      slot.band = band;
      band_done[static_cast<std::size_t>(band)] = 1;
      while (oldest_unfinished < plan.bands && band_done[static_cast<std::size_t>(oldest_unfinished)] != 0) {
        ++oldest_unfinished;
      }
      if (window.feed != nullptr) {
        release_rows(window, oldest_unfinished < plan.bands ? needs.first[static_cast<std::size_t>(oldest_unfinished)]
                                                            : window.H);
        change.notify_all();  // the ring may have room again
      }
      if (band == bands_written) {
        ready.notify_one();  // the band the writer waits for; others it finds in their slots later
      }
    }
    --workers_running;
    ready.notify_one();
  };

  // Under a tight memory limit not every thread may start; the pipeline then
  // goes on with those that did, or in the calling thread alone.
  std::thread decoder;
  if (window.feed != nullptr && !window.feed->parallel) {
    try {
      decoder = start_thread_without_interruptions(decode_all);
      own_decoder = true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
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
    if (decoder.joinable()) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      change.notify_all();
      decoder.join();  // what it decoded stays in the window
      if (result.source_damaged) {
        return result;
      }
    }
    return run_in_one_thread(job, plan, needs, window, sink, progress, rows[0].data(), scratch[0].data(), slots[0]);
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
        break;  // stopped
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
    change.notify_all();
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
  change.notify_all();
  for (auto& thread : threads) {
    thread.join();
  }
  if (decoder.joinable()) {
    decoder.join();
  }
  return result;
}

// The memory a run may take besides a fifth of its decoded source, and
// what the rest of the run holds of it: the output window, the workers' own
// state, the program itself and the allocator's slack, 1800 bytes per pixel
// of the source's width (37 MiB for a width of 21600, 148 MiB for 86400)
// and 8 MiB; the decoders' own state, which the feed states, comes on top.
// The source window takes what is left, and at least the widest span of
// rows one band needs; a small source is thus held whole, and a large one
// within a fifth of itself and 64 MiB in all.
constexpr std::size_t run_allowance = 64u << 20;
constexpr std::size_t rest_of_run_fixed = 8u << 20;
constexpr std::size_t rest_of_run_per_column = 1800;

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

int widest_band_need(int N, int H, const row_sink& sink, unsigned workers) {
  return widest_need(plan_needs(plan_bands(N, sink, workers), H));
}

namespace {

// The whole pipeline for either kind of source.
fill_result run_pipeline(source_window& window, int N, const row_sink& sink, unsigned workers,
                         const fill_progress& progress) {
  // The whole window is set up before the first row, so that a lack of
  // memory is reported before any work is done.
  band_plan plan;
  band_needs needs;
  column_plan columns;
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::vector<double>> scratch;
  std::vector<band_slot> slots;
  try {
    plan = plan_bands(N, sink, workers);
    needs = plan_needs(plan, window.H);
    columns = plan_columns(N);
    rows.resize(workers);
    scratch.resize(workers);
    for (unsigned w = 0; w < workers; ++w) {
      rows[w].resize(static_cast<std::size_t>(plan.strips_per_band) * plan.rows_per_strip * plan.row_bytes);
      scratch[w].resize(fill_scratch_size(columns));
    }
    slots.resize(static_cast<std::size_t>(plan.slots));
    for (auto& slot : slots) {
      slot.bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(plan.strips_per_band) * plan.strip_capacity]);
      if (slot.bytes == nullptr) throw std::bad_alloc();
      slot.sizes.resize(static_cast<std::size_t>(plan.strips_per_band));
    }
    if (window.feed != nullptr) {
      window.row_bytes = 3 * static_cast<std::size_t>(window.W);
      const int smallest = std::min(window.H, widest_need(needs) + window.feed->unit_rows + 1);
      const std::size_t budget = static_cast<std::size_t>(window.H) * window.row_bytes / 5 + run_allowance;
      const std::size_t rest =
          rest_of_run_fixed + rest_of_run_per_column * static_cast<std::size_t>(window.W) + window.feed->decoder_bytes;
      const std::size_t allowed = budget > rest ? (budget - rest) / window.row_bytes : 0;
      window.capacity = std::max(smallest, static_cast<int>(std::min<std::size_t>(allowed, window.H)));
      window.ring.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(window.capacity) * window.row_bytes]);
      if (window.ring == nullptr) throw std::bad_alloc();
      window.table.assign(static_cast<std::size_t>(window.H), nullptr);
      window.rows = window.table.data();
      window.units = (window.H + window.feed->unit_rows - 1) / window.feed->unit_rows;
      window.unit_done.assign(static_cast<std::size_t>(window.units), 0);
    }
  } catch (const std::bad_alloc&) {
    return fill_result{fill_outcome::no_memory_at_start, 0, 0};
  }

  progress.rows_written(progress.context, 0);
  const fill_job job{source_raster{window.rows, window.W, window.H}, N, &columns, 1, window.H};
  const pipeline_result result =
      workers <= 1 ? run_in_one_thread(job, plan, needs, window, sink, progress, rows[0].data(), scratch[0].data(),
                                       slots[0])
                   : run_on_workers(job, plan, needs, window, sink, progress, workers, rows, scratch, slots);
  if (result.failure.outcome != fill_outcome::complete) {
    return result.failure;
  }
  if (result.source_damaged) {
    return fill_result{fill_outcome::source_damaged, 0, 0};
  }
  if (result.encode_failed || result.source_out_of_memory) {
    return fill_result{fill_outcome::no_memory_midway, 0, 0};
  }
  return fill_result{result.sink_failed ? fill_outcome::sink_failed : fill_outcome::complete, 0, 0};
}

}  // namespace

fill_result reproject_into(const source_raster& source, int N, const row_sink& sink, unsigned workers,
                           const fill_progress& progress) {
  source_window window;
  window.W = source.W;
  window.H = source.H;
  window.capacity = source.H;
  window.rows = source.rows;
  window.decoded = source.H;
  return run_pipeline(window, N, sink, workers, progress);
}

fill_result reproject_stream(const source_feed& feed, int N, const row_sink& sink, unsigned workers,
                             const fill_progress& progress) {
  source_window window;
  window.feed = &feed;
  window.W = feed.W;
  window.H = feed.H;
  return run_pipeline(window, N, sink, workers, progress);
}
