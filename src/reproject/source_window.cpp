// The source window's ring and table, changed by the pipeline under its
// lock; the ring's rows themselves are written by the decoder unlocked,
// each unit's rows by the one thread that decodes it.
#include "reproject/source_window.h"

#include "platform/platform.h"

#include <algorithm>
#include <new>

namespace {

// The ring row that file row f takes.
std::uint8_t* ring_row(const source_window& window, int f) {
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

void plan_ring_pieces(source_window& window) {
  // About 32 pieces, each a whole number of 4 KiB pages and at most 2 MiB
  // (a large page): a piece takes well under the time of a unit's decode.
  constexpr std::size_t page = 4096;
  const std::size_t ring_bytes = static_cast<std::size_t>(window.capacity) * window.row_bytes;
  window.piece_bytes = std::min<std::size_t>(std::max(page, ring_bytes / 32 / page * page), 2u << 20);
  window.pieces = static_cast<int>((ring_bytes + window.piece_bytes - 1) / window.piece_bytes);
  window.piece_done.assign(static_cast<std::size_t>(window.pieces), 0);
}

bool piece_may_start(const source_window& window) { return window.next_piece < window.pieces; }

void touch_piece(source_window& window, int piece) {
  const std::size_t ring_bytes = static_cast<std::size_t>(window.capacity) * window.row_bytes;
  const std::size_t first = static_cast<std::size_t>(piece) * window.piece_bytes;
  take_memory_now(window.ring.get() + first, std::min(window.piece_bytes, ring_bytes - first));
}

void finish_piece(source_window& window, int piece) {
  window.piece_done[static_cast<std::size_t>(piece)] = 1;
  auto next = static_cast<int>(window.touched / window.piece_bytes);
  while (next < window.pieces && window.piece_done[static_cast<std::size_t>(next)] != 0) ++next;
  window.touched = static_cast<std::size_t>(next) * window.piece_bytes;
}

bool unit_may_start(const source_window& window) {
  if (window.feed == nullptr || window.next_unit >= window.units ||
      window.unit_end(window.next_unit) > window.released + window.capacity ||
      (!window.feed->parallel && window.decoding)) {
    return false;
  }
  // Until the ring has gone round once, a unit's rows are the ring's rows
  // of the same numbers.
  const int ring_rows = std::min(window.unit_end(window.next_unit), window.capacity);
  return window.pieces == 0 || window.touched >= static_cast<std::size_t>(ring_rows) * window.row_bytes;
}

void unit_rows(const source_window& window, int unit, std::uint8_t** rows) {
  for (int f = window.unit_first(unit); f < window.unit_end(unit); ++f) {
    *rows++ = ring_row(window, f);
  }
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
