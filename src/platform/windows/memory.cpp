#include "platform/memory.h"

// Large pages on Windows need a privilege that ordinary accounts lack and
// must be asked for when the memory is reserved: blocks keep the usual pages.
void prefer_large_pages(void*, std::size_t) {}
