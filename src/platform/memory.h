// Memory: a hint for large blocks that the fill reads all over.
#pragma once

#include <cstddef>

// Asks the system to back `bytes` bytes at `block` with large pages where
// it can (Linux's transparent huge pages). The fill reads its source
// window along curves that cross hundreds of rows, each on pages of its
// own: with 4 KiB pages the processor spends much of that time finding
// pages, with 2 MiB pages a window of a few hundred megabytes is covered
// by the processor's table of pages at once. Only a hint: nothing changes
// where the system has no such pages or declines.
void prefer_large_pages(void* block, std::size_t bytes);
