// The pipeline: the only threads of the tool. Its scheduler is a few named
// steps over one shared state under one lock: take_task (what a thread may
// start next), perform (run it without the lock, then finish it under the
// lock) and write_next_band (the calling thread's turn: the bands in file
// order). Workers, a sequential feed's own decoder thread and the calling
// thread all go through them; one thread alone runs the whole walk with
// the same steps.
#include "reproject/pipeline.h"
#include "reproject/pipeline_plan.h"
#include "reproject/source_window.h"

#include "platform/threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// One slot of the output window: a band's strips, compressed, and their sizes.
struct band_slot {
  // Not zeroed when set up: every byte is written before it is read, and the
  // pages are first touched by the workers that fill them.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::vector<std::size_t> sizes;
  int band = -1;  // the band it holds once that band is ready
};

// What one worker holds for its own use, made once as the pipeline is set
// up: the rows of the band it fills, the fill's scratch and its encoder.
struct worker_state {
  // Neither is zeroed, like the slots: the fill writes every byte of a
  // band's rows and of its scratch before they are read, and each worker
  // touches its own pages first, not the setting-up thread.
  std::unique_ptr<std::uint8_t[]> rows;
  std::unique_ptr<double[]> scratch;
  strip_encoder_of_worker encode;
  // Where a unit it decodes goes: the ring's rows, one pointer a row.
  std::vector<std::uint8_t*> unit_rows;
};

// The place of an outcome in how much it tells, when several stages stop
// at once: 0 tells the most.
int telling_rank(pipeline_outcome outcome) {
  switch (outcome) {
    case pipeline_outcome::out_of_range:
      return 0;
    case pipeline_outcome::source_damaged:
      return 1;
    case pipeline_outcome::no_memory:
      return 2;
    case pipeline_outcome::strip_too_large:
    case pipeline_outcome::sink_failed:
      return 3;
    case pipeline_outcome::complete:
      break;
  }
  return 4;
}

// Of two outcomes, the one the walk reports: the more telling, and of two
// pixels out of range the first in walk order (the highest row, then the
// lowest column: the walk goes from the picture's top down).
pipeline_result more_telling(const pipeline_result& a, const pipeline_result& b) {
  if (telling_rank(a.outcome) != telling_rank(b.outcome)) {
    return telling_rank(a.outcome) < telling_rank(b.outcome) ? a : b;
  }
  if (a.outcome == pipeline_outcome::out_of_range &&
      (b.fill.row > a.fill.row || (b.fill.row == a.fill.row && b.fill.column < a.fill.column))) {
    return b;
  }
  return a;
}

constexpr pipeline_result complete{pipeline_outcome::complete, {fill_outcome::complete, 0, 0}, false};

// An end that names no pixel.
pipeline_result ended_by(pipeline_outcome outcome) {
  return pipeline_result{outcome, {fill_outcome::complete, 0, 0}, false};
}

// Fills band `band` into the worker's rows (file order) and makes its strips in `slot`.
pipeline_result make_band(const fill_job& job, const pipeline_plan& plan, worker_state& mine, int band,
                          band_slot& slot) {
  const band_plan& bands = plan.bands;
  const int first = bands.first_file_row(band);
  const int count = bands.row_count(band);
  for (int r = 0; r < count; ++r) {
    const fill_result result = fill_row(job, job.N - (first + r), mine.rows.get() + r * plan.row_bytes,
                                        mine.scratch.get());
    if (result.outcome != fill_outcome::complete) {
      return pipeline_result{pipeline_outcome::out_of_range, result, false};
    }
  }
  if (!mine.encode(first, mine.rows.get(), count, slot.bytes.get(), slot.sizes.data())) {
    return ended_by(pipeline_outcome::strip_too_large);
  }
  return complete;
}

// Everything the threads share, guarded by `mutex`; `change` is told of
// every step finished and of the walk stopping.
struct pipeline {
  fill_job job;
  const pipeline_plan* plan;
  int slot_count;  // of the output window, for the workers running
  source_window* window;
  const source_feed* feed;
  const row_sink* sink;
  std::vector<band_slot> slots;
  std::vector<worker_state> workers;
  std::vector<std::uint8_t*> decoder_rows;  // a sequential feed's own thread's unit rows

  std::mutex mutex;
  std::condition_variable change;
  int next_band = 0;      // the next band to hand out
  int bands_written = 0;  // bands below this are in the file
  int oldest_unfinished = 0;
  std::vector<char> band_done;
  bool stop = false;
  bool own_decoder = false;       // a sequential feed is decoded on a thread of its own
  unsigned workers_running = 0;   // worker threads not yet gone
  pipeline_result ended = complete;
};

band_slot& slot_of(pipeline& p, int band) { return p.slots[static_cast<std::size_t>(band % p.slot_count)]; }

enum class task_kind { touch_piece, decode_unit, make_band, none_yet, none_left };
struct task {
  task_kind kind;
  int number;  // the piece, unit or band
};

// Who asks for a task. Worker threads touch the ring's pieces first, then
// decode when the ring has room, so that a decoder never waits for the
// fill; the calling thread, when it works alone, fills first and decodes
// only what the next band needs; a sequential feed's own thread decodes,
// and touches a piece its next unit needs itself rather than wait for one
// that no worker has taken.
enum class taker { worker, decoder, calling_thread };

bool band_may_start(const pipeline& p) {
  return p.next_band < p.plan->bands.bands && p.next_band < p.bands_written + p.slot_count &&
         band_rows_ready(*p.window, p.next_band);
}

// The unit `who` may decode now, claimed; -1 when none.
int claim_unit_for(pipeline& p, taker who) {
  return who == taker::decoder || !p.own_decoder ? claim_unit(*p.window) : -1;
}

// Under the lock: the task `who` may start now, claimed for it.
task take_task(pipeline& p, taker who) {
  source_window& window = *p.window;
  const bool nothing_left = who == taker::decoder ? !units_left(window) : p.next_band >= p.plan->bands.bands;
  if (p.stop || nothing_left) {
    return task{task_kind::none_left, 0};
  }
  if (who == taker::worker) {
    const int piece = claim_piece(window);
    if (piece >= 0) return task{task_kind::touch_piece, piece};
  }
  const bool fill_first = who == taker::calling_thread;
  if (fill_first && band_may_start(p)) {
    return task{task_kind::make_band, p.next_band++};
  }
  const int unit = claim_unit_for(p, who);
  if (unit >= 0) {
    return task{task_kind::decode_unit, unit};
  }
  if (who != taker::decoder && band_may_start(p)) {
    return task{task_kind::make_band, p.next_band++};
  }
  // A sequential feed's own decoder touches only what its next unit needs
  // and no worker is touching yet: a piece further on would keep it from
  // the decode that every band waits for while a worker finishes the one
  // it needs.
  const int piece = who == taker::decoder ? claim_piece_for_next_unit(window) : claim_piece(window);
  if (piece >= 0) {
    return task{task_kind::touch_piece, piece};
  }
  return task{task_kind::none_yet, 0};
}

// Without the lock: touches the piece, decodes the unit or fills and
// encodes the band.
pipeline_result run_task(pipeline& p, worker_state* mine, const task& t) {
  if (t.kind == task_kind::touch_piece) {
    touch_piece(*p.window, t.number);
    return complete;
  }
  if (t.kind == task_kind::decode_unit) {
    std::uint8_t** into = mine != nullptr ? mine->unit_rows.data() : p.decoder_rows.data();
    rows_of_unit(*p.window, t.number, into);
    switch (p.feed->decode(t.number, into)) {
      case unit_decoding::decoded:
        return complete;
      case unit_decoding::damaged:
        return ended_by(pipeline_outcome::source_damaged);
      case unit_decoding::no_memory:
        break;
    }
    return ended_by(pipeline_outcome::no_memory);
  }
  const fill_job of_band = band_job(p.job, *p.window, t.number);
  return make_band(of_band, *p.plan, *mine, t.number, slot_of(p, t.number));
}

// Under the lock: records what the task came to, and tells the waiting
// threads. A failure stops the walk; a touched piece opens the ring
// further to the decoder; a decoded unit enters the window; a finished
// band waits in its slot for the writer, and the rows no unfinished band
// needs are released. A unit that the decoder decoded (a sequential
// feed's own thread, or the calling thread before the others start)
// matters to the others only where it lets the next band start: the
// workers are not woken for each of the units a band waits for (on the
// polar rows at the start, some ninety on a 21600 map, each waking every
// worker while the decoder's thread paid for the waking).
void finish_task(pipeline& p, taker who, const task& t, const pipeline_result& result) {
  source_window& window = *p.window;
  if (t.kind == task_kind::decode_unit) {
    end_unit(window, t.number, result.outcome == pipeline_outcome::complete);
    if (who == taker::decoder && result.outcome == pipeline_outcome::complete && !band_may_start(p)) {
      return;
    }
  }
  if (t.kind == task_kind::touch_piece) {
    finish_piece(window, t.number);
  } else if (result.outcome != pipeline_outcome::complete) {
    p.ended = more_telling(p.ended, result);
    p.stop = true;
  } else if (t.kind == task_kind::make_band) {
    slot_of(p, t.number).band = t.number;
    p.band_done[static_cast<std::size_t>(t.number)] = 1;
    while (p.oldest_unfinished < p.plan->bands.bands && p.band_done[static_cast<std::size_t>(p.oldest_unfinished)] != 0) {
      ++p.oldest_unfinished;
    }
    release_rows(window, p.oldest_unfinished < p.plan->bands.bands
                             ? p.plan->needs.first[static_cast<std::size_t>(p.oldest_unfinished)]
                             : p.feed->H);
  }
  p.change.notify_all();
}

// Takes the lock's hand off while the task runs. Everything a task needs
// was allocated as the pipeline was set up; should a decoder's or a
// sink's callback still meet a lack of memory, that ends the walk as one
// the decoder reports would.
void perform(pipeline& p, worker_state* mine, taker who, const task& t, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  pipeline_result result = complete;
  try {
    result = run_task(p, mine, t);
  } catch (const std::bad_alloc&) {
    result = ended_by(pipeline_outcome::no_memory);
  }
  lock.lock();
  finish_task(p, who, t, result);
}

// A worker thread, or a sequential feed's decoder thread (no state of its own).
void serve(pipeline& p, worker_state* mine, taker who) {
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    const task t = take_task(p, who);
    if (t.kind == task_kind::none_left) {
      break;
    }
    if (t.kind == task_kind::none_yet) {
      p.change.wait(lock);
      continue;
    }
    perform(p, mine, who, t, lock);
  }
  if (who == taker::worker) {
    --p.workers_running;
  }
  p.change.notify_all();
}

// Under the lock: writes the oldest unwritten band, which is ready in its
// slot, and frees the slot. False when the sink refused it or its memory
// ran out.
bool write_next_band(pipeline& p, std::unique_lock<std::mutex>& lock) {
  const int band = p.bands_written;
  band_slot& slot = slot_of(p, band);
  lock.unlock();
  pipeline_outcome outcome = pipeline_outcome::complete;
  try {
    for (int strip = 0; strip < p.plan->bands.strip_count(band) && outcome == pipeline_outcome::complete; ++strip) {
      if (!p.sink->write(slot.bytes.get() + strip * p.plan->strip_capacity, slot.sizes[static_cast<std::size_t>(strip)])) {
        outcome = pipeline_outcome::sink_failed;
      }
    }
  } catch (const std::bad_alloc&) {
    outcome = pipeline_outcome::no_memory;
  }
  lock.lock();
  slot.band = -1;
  ++p.bands_written;
  if (outcome != pipeline_outcome::complete) {
    p.ended = more_telling(p.ended, ended_by(outcome));
    p.stop = true;
  }
  p.change.notify_all();
  return outcome == pipeline_outcome::complete;
}

// Tells the run of the rows written, without the lock; false when that
// ran out of memory, which ends the walk.
bool report_rows(pipeline& p, const fill_progress& progress, int rows_written, std::unique_lock<std::mutex>& lock) {
  if (!progress.rows_written) {
    return true;
  }
  lock.unlock();
  bool reported = true;
  try {
    progress.rows_written(rows_written);
  } catch (const std::bad_alloc&) {
    reported = false;
  }
  lock.lock();
  if (!reported) {
    p.ended = more_telling(p.ended, ended_by(pipeline_outcome::no_memory));
  }
  return reported;
}

// The calling thread: writes the bands in file order as they become ready
// (those ready when the walk stops as well) and reports the rows written.
// With `mine`, no worker thread runs and it does the work itself.
int write_in_order(pipeline& p, worker_state* mine, const fill_progress& progress) {
  int rows_written = 0;
  std::unique_lock<std::mutex> lock(p.mutex);
  while (p.bands_written < p.plan->bands.bands) {
    const int band = p.bands_written;
    if (slot_of(p, band).band == band) {
      if (!write_next_band(p, lock)) {
        break;
      }
      rows_written += p.plan->bands.row_count(band);
      if (!report_rows(p, progress, rows_written, lock)) {
        break;
      }
      continue;
    }
    if (p.stop) {
      break;
    }
    if (mine != nullptr) {
      const task t = take_task(p, taker::calling_thread);
      if (t.kind == task_kind::touch_piece || t.kind == task_kind::decode_unit || t.kind == task_kind::make_band) {
        perform(p, mine, taker::calling_thread, t, lock);
        continue;
      }
      if (!p.own_decoder) {
        // Nothing can start and no other thread could change that: the
        // window's plan went wrong. Stop rather than wait for ever.
        p.ended = more_telling(p.ended, pipeline_result{pipeline_outcome::out_of_range,
                                                        {fill_outcome::outside_window, 0, 0}, false});
        break;
      }
    } else if (p.workers_running == 0) {
      break;  // the workers have stopped
    }
    p.change.wait(lock);
  }
  p.stop = true;
  p.change.notify_all();
  return rows_written;
}

// Starts a thread, or leaves it unstarted under a tight memory limit.
template <typename Body>
bool start(std::thread& thread, Body body) {
  try {
    thread = start_thread_without_interruptions(body);
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// The walk on `workers` workers: threads for all but the one the calling
// thread stands in for when it works alone. Under a tight memory limit not
// every thread may start; the walk then goes on with those that did, or in
// the calling thread alone.
void run_walk(pipeline& p, unsigned workers, const fill_progress& progress) {
  // The threads' records are made before any thread starts: once one runs,
  // nothing here may fail for want of memory.
  std::vector<std::thread> threads(workers > 1 ? workers : 0);
  std::thread decoder;
  if (workers > 1 && !p.feed->parallel) {
    p.own_decoder = start(decoder, [&p] { serve(p, nullptr, taker::decoder); });
  }
  if (workers > 1) {
    p.workers_running = workers;
    unsigned started = 0;
    while (started < workers &&
           start(threads[started], [&p, started] { serve(p, &p.workers[started], taker::worker); })) {
      ++started;
    }
    threads.resize(started);
    const std::lock_guard<std::mutex> lock(p.mutex);
    p.workers_running -= workers - started;
  }
  write_in_order(p, threads.empty() ? &p.workers[0] : nullptr, progress);
  for (auto& thread : threads) {
    thread.join();
  }
  if (decoder.joinable()) {
    decoder.join();
  }
}

// Before any other thread starts and before the work begins: the first
// unit, decoded on the calling thread as a decoder would (touching the
// ring's pieces it needs itself). A decoder that decoded its first unit
// ahead, to judge its data before any work, hands it over now and frees it
// before any other unit is decoded: no unit is held twice while the work
// runs.
pipeline_result decode_first_unit(pipeline& p) {
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    const task t = take_task(p, taker::decoder);
    if (t.kind == task_kind::touch_piece) {
      perform(p, nullptr, taker::decoder, t, lock);
      continue;
    }
    if (t.kind == task_kind::decode_unit) {
      perform(p, nullptr, taker::decoder, t, lock);
    }
    return p.ended;
  }
}

// Makes every worker's own state and the output window's slots; false when
// their memory cannot be had.
bool set_up_workers(pipeline& p, unsigned workers) {
  const pipeline_plan& plan = *p.plan;
  const band_plan& bands = plan.bands;
  const auto unit_rows = static_cast<std::size_t>(p.feed->unit_rows);
  try {
    p.workers.resize(workers);
    p.decoder_rows.resize(unit_rows);
    for (worker_state& mine : p.workers) {
      mine.rows.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bands.strips_per_band) *
                                                      bands.rows_per_strip * plan.row_bytes]);
      mine.unit_rows.resize(unit_rows);
      mine.scratch.reset(new (std::nothrow) double[fill_scratch_size(plan.columns)]);
      if (mine.rows == nullptr || mine.scratch == nullptr) {
        return false;
      }
      mine.encode = p.sink->encoder_for_worker(bands.wide);
      if (!mine.encode) {
        return false;
      }
    }
    p.slots.resize(static_cast<std::size_t>(p.slot_count));
    for (band_slot& slot : p.slots) {
      slot.bytes.reset(new (std::nothrow) std::uint8_t[plan.slot_bytes]);
      if (slot.bytes == nullptr) {
        return false;
      }
      slot.sizes.resize(static_cast<std::size_t>(bands.strips_per_band));
    }
    p.band_done.assign(static_cast<std::size_t>(bands.bands), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

// The whole pipeline. Everything is set up before the first row, so that
// a lack of memory is reported before any work.
pipeline_result reproject_stream(const pipeline_plan& plan, const source_feed& feed, const row_sink& sink,
                                 unsigned workers, const fill_progress& progress, std::size_t window_budget) {
  workers = std::max(1u, std::min(workers, plan.workers));
  pipeline p;
  p.plan = &plan;
  p.slot_count = output_slots(plan.bands, workers);
  p.feed = &feed;
  p.sink = &sink;
  // The window takes no more of its budget than its workers can use: each
  // row more is only fresh memory for the system to give (a 21600 map's
  // ring on one core: 98 MB where 142, 0.2 s less of the system's time).
  const std::size_t ample =
      static_cast<std::size_t>(ample_window_rows(feed.H, feed.unit_rows, plan.needs, workers, feed.parallel)) *
      row_bytes(feed.W);
  const source_window_ptr window = make_source_window(feed, plan.needs, std::min(window_budget, ample));
  p.window = window.get();
  if (window == nullptr || !set_up_workers(p, workers)) {
    return ended_by(pipeline_outcome::no_memory);
  }
  p.job = fill_job{source_raster{nullptr, feed.W, feed.H}, plan.N, &plan.columns, 1, feed.H};
  if (workers > 1 && !feed.parallel) {
    plan_ring_pieces(*window);
  }
  const pipeline_result first = decode_first_unit(p);
  if (first.outcome != pipeline_outcome::complete) {
    return first;
  }

  // From here on the work has begun, however it ends. The threads' records
  // are the last memory made here; a lack of it, or of the callbacks', ends
  // the walk as a decoder's would midway.
  pipeline_result ended = ended_by(pipeline_outcome::no_memory);
  try {
    if (progress.begin) progress.begin();
    run_walk(p, workers, progress);
    ended = p.ended;
  } catch (const std::bad_alloc&) {
  }
  ended.began = true;
  return ended;
}
