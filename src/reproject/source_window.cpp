// The source window's ring and table, changed by the pipeline under its
// lock; the ring's rows themselves are written by the decoder unlocked,
// each unit's rows by the one thread that decodes it.
#include "reproject/source_window.h"

#include "platform/memory.h"

#include <algorithm>
#include <new>
#include <vector>

struct source_window {
  const source_feed* feed = nullptr;
  const band_needs* needs = nullptr;
  int W = 0;
  int H = 0;
  int capacity = 0;  // rows the ring holds
  std::size_t row_bytes = 0;
  std::unique_ptr<std::uint8_t[]> ring;
  std::vector<const std::uint8_t*> table;  // row r's bytes at r - 1, or null outside the window
  int units = 0;
  int next_unit = 0;  // the next unit to hand out
  std::vector<char> unit_done;
  int decoded = 0;        // file rows below this are decoded
  int released = 0;       // file rows below this are freed
  bool decoding = false;  // a sequential feed's unit is being decoded
  // The ring's first use, in pieces (see plan_ring_pieces).
  std::size_t piece_bytes = 0;
  int pieces = 0;
  int next_piece = 0;  // the next piece to hand out
  std::vector<char> piece_done;
  std::size_t touched = 0;  // ring bytes below this are touched

  int unit_first(int unit) const { return unit * feed->unit_rows; }
  int unit_end(int unit) const { return std::min(H, (unit + 1) * feed->unit_rows); }
};

void source_window_closer::operator()(source_window* window) const { delete window; }

namespace {

// The ring row that file row f takes.
std::uint8_t* ring_row(const source_window& window, int f) {
  return window.ring.get() + static_cast<std::size_t>(f % window.capacity) * window.row_bytes;
}

}  // namespace

source_window_ptr make_source_window(const source_feed& feed, const band_needs& needs, std::size_t budget) {
  source_window_ptr window(new (std::nothrow) source_window);
  if (window == nullptr) {
    return nullptr;
  }
  window->feed = &feed;
  window->needs = &needs;
  window->W = feed.W;
  window->H = feed.H;
  // (A source of no width, as the range guards' tests make, has rows of no bytes.)
  window->row_bytes = row_bytes(feed.W);
  const std::size_t affordable = window->row_bytes == 0 ? static_cast<std::size_t>(feed.H) : budget / window->row_bytes;
  window->capacity = std::max(least_window_rows(feed.H, feed.unit_rows, needs), static_cast<int>(std::min<std::size_t>(affordable, feed.H)));
  const std::size_t ring_bytes = static_cast<std::size_t>(window->capacity) * window->row_bytes;
  window->ring.reset(new (std::nothrow) std::uint8_t[ring_bytes]);
  if (window->ring == nullptr) {
    return nullptr;
  }
  prefer_large_pages(window->ring.get(), ring_bytes);
  try {
    window->table.assign(static_cast<std::size_t>(feed.H), nullptr);
    window->units = (feed.H + feed.unit_rows - 1) / feed.unit_rows;
    window->unit_done.assign(static_cast<std::size_t>(window->units), 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return window;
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

int claim_piece(source_window& window) { return window.next_piece < window.pieces ? window.next_piece++ : -1; }

int claim_piece_for_next_unit(source_window& window) {
  if (window.next_unit >= window.units) {
    return -1;
  }
  const int ring_rows = std::min(window.unit_end(window.next_unit), window.capacity);
  const std::size_t needed = static_cast<std::size_t>(ring_rows) * window.row_bytes;
  const auto last_needed = static_cast<int>((needed - 1) / std::max<std::size_t>(window.piece_bytes, 1));
  return window.next_piece <= last_needed ? claim_piece(window) : -1;
}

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

bool units_left(const source_window& window) { return window.next_unit < window.units; }

int claim_unit(source_window& window) {
  if (window.next_unit >= window.units || window.unit_end(window.next_unit) > window.released + window.capacity ||
      (!window.feed->parallel && window.decoding)) {
    return -1;
  }
  // Until the ring has gone round once, a unit's rows are the ring's rows
  // of the same numbers.
  const int ring_rows = std::min(window.unit_end(window.next_unit), window.capacity);
  if (window.pieces != 0 && window.touched < static_cast<std::size_t>(ring_rows) * window.row_bytes) {
    return -1;
  }
  window.decoding = true;
  return window.next_unit++;
}

void rows_of_unit(const source_window& window, int unit, std::uint8_t** rows) {
  for (int f = window.unit_first(unit); f < window.unit_end(unit); ++f) {
    *rows++ = ring_row(window, f);
  }
}

void end_unit(source_window& window, int unit, bool decoded) {
  window.decoding = false;
  if (!decoded) {
    return;
  }
  for (int f = window.unit_first(unit); f < window.unit_end(unit); ++f) {
    window.table[static_cast<std::size_t>(window.H - 1 - f)] = ring_row(window, f);
  }
  window.unit_done[static_cast<std::size_t>(unit)] = 1;
  int u = window.decoded == window.H ? window.units : window.decoded / window.feed->unit_rows;
  while (u < window.units && window.unit_done[static_cast<std::size_t>(u)] != 0) ++u;
  window.decoded = u >= window.units ? window.H : window.unit_first(u);
}

void release_rows(source_window& window, int first) {
  for (int f = window.released; f < std::min(first, window.decoded); ++f) {
    window.table[static_cast<std::size_t>(window.H - 1 - f)] = nullptr;
  }
  window.released = std::max(window.released, first);
}

bool band_rows_ready(const source_window& window, int band) {
  return window.needs->last[static_cast<std::size_t>(band)] < window.decoded;
}

fill_job band_job(const fill_job& job, const source_window& window, int band) {
  fill_job of_band = job;
  of_band.source = source_raster{window.table.data(), window.W, window.H};
  of_band.lowest_row = window.H - window.needs->last[static_cast<std::size_t>(band)];
  of_band.highest_row = window.H - window.needs->first[static_cast<std::size_t>(band)];
  return of_band;
}
