#include "platform/memory.h"

#include <algorithm>
#include <climits>
#include <windows.h>

// Large pages on Windows need a privilege that ordinary accounts lack and
// must be asked for when the memory is reserved: blocks keep the usual pages.
void prefer_large_pages(void*, std::size_t) {}

// The Windows heap takes its largest blocks (from about 512 KiB) from the
// system directly and returns them as they are freed: nothing to set.
void return_large_blocks_when_freed() {}

memory_grant memory_granted() {
  unsigned long long least = ULLONG_MAX;
  // A job object's limit on the process or on the whole job.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr) != 0) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) least = std::min<unsigned long long>(least, job.ProcessMemoryLimit);
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) least = std::min<unsigned long long>(least, job.JobMemoryLimit);
  }
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) != 0) {
    least = std::min<unsigned long long>(least, status.ullAvailPhys);
  }
  // A thread's stack is committed page by page: its reservation does not
  // count against the memory a job may take.
  return memory_grant{least, 0};
}

// A run on Windows is always alone: no turn, no promises.
struct memory_turn {};

void memory_turn_closer::operator()(memory_turn* turn) const { delete turn; }

memory_turn_ptr take_memory_turn() { return nullptr; }

memory_grant memory_granted_in_turn(const memory_turn*) { return memory_granted(); }

void promise_memory(memory_turn*, unsigned long long) {}
