// The source window's ring and table, changed by the pipeline under its
// lock; the ring's rows themselves are written by the decoder unlocked,
// each unit's rows by the one thread that decodes it.
#include "reproject/source_window.h"

#include "platform/platform.h"

#include <algorithm>
#include <new>

namespace {

// The ring row that file row f takes.
std::uint8_t* ring_row(source_window& window, int f) {
  return window.ring.get() + static_cast<std::size_t>(f % window.capacity) * window.row_bytes;
}

}  // namespace

source_window whole_source_window(const source_raster& source) {
  source_window window;
  window.W = source.W;
  window.H = source.H;
  window.capacity = source.H;
  window.rows = source.rows;
  window.decoded = source.H;
  return window;
}

source_window streamed_window(const source_feed& feed) {
  source_window window;
  window.feed = &feed;
  window.W = feed.W;
  window.H = feed.H;
  return window;
}

bool set_up_ring(source_window& window, const band_needs& needs, std::size_t budget) {
  window.row_bytes = 3 * static_cast<std::size_t>(window.W);
  const int smallest = std::min(window.H, widest_need(needs) + window.feed->unit_rows + 1);
  const std::size_t affordable = budget / window.row_bytes;
  window.capacity = std::max(smallest, static_cast<int>(std::min<std::size_t>(affordable, window.H)));
  window.ring.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(window.capacity) * window.row_bytes]);
  if (window.ring == nullptr) {
    return false;
  }
  prefer_large_pages(window.ring.get(), static_cast<std::size_t>(window.capacity) * window.row_bytes);
  window.table.assign(static_cast<std::size_t>(window.H), nullptr);
  window.rows = window.table.data();
  window.units = (window.H + window.feed->unit_rows - 1) / window.feed->unit_rows;
  window.unit_done.assign(static_cast<std::size_t>(window.units), 0);
  return true;
}

bool unit_may_start(const source_window& window) {
  return window.feed != nullptr && window.next_unit < window.units &&
         window.unit_end(window.next_unit) <= window.released + window.capacity &&
         (window.feed->parallel || !window.decoding);
}

std::vector<std::uint8_t*> unit_rows(source_window& window, int unit) {
  std::vector<std::uint8_t*> rows;
  for (int f = window.unit_first(unit); f < window.unit_end(unit); ++f) {
    rows.push_back(ring_row(window, f));
  }
  return rows;
}

void finish_unit(source_window& window, int unit) {
  for (int f = window.unit_first(unit); f < window.unit_end(unit); ++f) {
    window.table[static_cast<std::size_t>(window.H - 1 - f)] = ring_row(window, f);
  }
  window.unit_done[static_cast<std::size_t>(unit)] = 1;
  int u = window.decoded == window.H ? window.units : window.decoded / window.feed->unit_rows;
  while (u < window.units && window.unit_done[static_cast<std::size_t>(u)] != 0) ++u;
  window.decoded = u >= window.units ? window.H : window.unit_first(u);
}

void release_rows(source_window& window, int first) {
  if (window.feed == nullptr) {
    return;
  }
  for (int f = window.released; f < std::min(first, window.decoded); ++f) {
    window.table[static_cast<std::size_t>(window.H - 1 - f)] = nullptr;
  }
  window.released = std::max(window.released, first);
}

bool band_rows_ready(const source_window& window, const band_needs& needs, int band) {
  return needs.last[static_cast<std::size_t>(band)] < window.decoded;
}

fill_job band_job(const fill_job& job, const source_window& window, const band_needs& needs, int band) {
  fill_job of_band = job;
  of_band.source.rows = window.rows;
  of_band.lowest_row = window.H - needs.last[static_cast<std::size_t>(band)];
  of_band.highest_row = window.H - needs.first[static_cast<std::size_t>(band)];
  return of_band;
}
