/*
 * Replaces the global operators new and delete with versions built on malloc and free, which ask a
 * shared atomic counter before each allocation. A refusal reaches the caller as std::bad_alloc
 * from the throwing forms and as null from the nothrow ones.
 */
#include "support/refused_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations left before they fail: negative while none is to fail.
std::atomic<long> allocations_left{-1};

bool allocation_refused() {
  if (allocations_left.load(std::memory_order_relaxed) < 0) return false;
  return allocations_left.fetch_sub(1, std::memory_order_relaxed) <= 0;
}

// malloc(0) may return null, which would pass for a refusal, so a size of zero asks for one byte.
void* allocate(std::size_t size) { return allocation_refused() ? nullptr : std::malloc(size == 0 ? 1 : size); }

}  // namespace

void refuse_allocations_after(long left) { allocations_left = left; }

// The replacements pair malloc with free, which GCC cannot see through the
// inlined operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// Every form of new here takes its block from malloc, so every form of delete must give it back
// with free.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#pragma GCC diagnostic pop
