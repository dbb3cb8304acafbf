#include "platform/threads.h"

#include <algorithm>
#include <windows.h>

unsigned cpus_this_process_may_use() {
  DWORD_PTR allowed = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system) != 0 && allowed != 0) {
    unsigned count = 0;
    for (; allowed != 0; allowed &= allowed - 1) ++count;
    // A mask covers one processor group; beyond 64 processors the system
    // spreads a process over groups itself.
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count == 8 * sizeof(DWORD_PTR) && all > count ? static_cast<unsigned>(all) : count;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
