#include "platform/memory.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

void prefer_large_pages(void* block, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  // The whole pages inside the block: the advice applies to pages only.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes) / page * page;
  if (end > first) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
#else
  (void)block;
  (void)bytes;
#endif
}
