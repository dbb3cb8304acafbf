// Private to picture access: a buffer the decoders hold, allocated without
// throwing, so that a lack of memory is told as such wherever it shows
// (also where an allocator gives null for a large request instead of
// throwing, as the sanitizers' allocators may).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

template <typename T>
struct held_buffer {
  std::unique_ptr<T[]> values;
  std::size_t size = 0;
  T* data() const { return values.get(); }
};

// Makes `buffer` hold at least `size` values (its contents are not kept
// when it grows). False when the memory cannot be had.
template <typename T>
bool make_room(held_buffer<T>& buffer, std::size_t size) {
  if (size <= buffer.size && buffer.values != nullptr) {
    return true;
  }
  buffer.values.reset(new (std::nothrow) T[size == 0 ? 1 : size]);
  buffer.size = buffer.values != nullptr ? size : 0;
  return buffer.values != nullptr;
}
