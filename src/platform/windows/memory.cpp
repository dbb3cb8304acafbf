#include "platform/memory.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>
#include <windows.h>
// (after windows.h, which it needs; its functions in kernel32, Windows 7 on)
#define PSAPI_VERSION 2
#include <psapi.h>

// Large pages on Windows need a privilege that ordinary accounts lack and
// must be asked for when the memory is reserved: blocks keep the usual pages.
void prefer_large_pages(void*, std::size_t) {}

// The Windows heap takes its largest blocks (from about 512 KiB) from the
// system directly and returns them as they are freed: nothing to set.
void return_large_blocks_when_freed() {}

namespace {

// What the other processes of this process's job hold of what the job's
// limit counts: the memory each has committed (its private bytes), from
// the job's own list of its processes. 0 where the list cannot be read; a
// process that cannot be looked at counts nothing.
unsigned long long held_by_the_jobs_others() {
  std::vector<unsigned char> room(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 4096 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(room.data());
  if (QueryInformationJobObject(nullptr, JobObjectBasicProcessIdList, list, static_cast<DWORD>(room.size()), nullptr) ==
      0) {
    return 0;
  }
  const DWORD own = GetCurrentProcessId();
  unsigned long long held = 0;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    const auto process = static_cast<DWORD>(list->ProcessIdList[i]);
    if (process == own) continue;
    const HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (other == nullptr) continue;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(other, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters) != 0) {
      held += counters.PrivateUsage;
    }
    CloseHandle(other);
  }
  return held;
}

}  // namespace

memory_grant memory_granted() {
  unsigned long long least = grant_unknown;
  // A job object's limit on the process, or on the whole job less what its
  // other processes hold, as a cgroup's limit is read.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr) != 0) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) least = std::min<unsigned long long>(least, job.ProcessMemoryLimit);
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
      try {
        const unsigned long long others = held_by_the_jobs_others();
        const unsigned long long left = job.JobMemoryLimit > others ? job.JobMemoryLimit - others : 0;
        least = std::min<unsigned long long>(least, left);
      } catch (const std::bad_alloc&) {
        least = std::min<unsigned long long>(least, job.JobMemoryLimit);
      }
    }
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
