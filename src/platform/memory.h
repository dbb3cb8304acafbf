// Memory: a hint for large blocks that the fill reads all over, a way to
// have a block's pages provided before they are needed, the allocator's
// handling of large blocks, and what the machine grants.
#pragma once

#include <cstddef>
#include <memory>

// Asks the system to back `bytes` bytes at `block` with large pages where
// it can (Linux's transparent huge pages). The fill reads its source
// window along curves that cross hundreds of rows, each on pages of its
// own: the processor's table of pages covers a few megabytes of 4 KiB
// pages, but a window of a few hundred megabytes of 2 MiB pages at once
// (a few per cent of a large run's time). Only a hint: nothing changes
// where the system has no such pages or declines.
void prefer_large_pages(void* block, std::size_t bytes);

// Writes one byte on every page of `bytes` bytes at `block`, so that the
// system provides the memory now (zeroed pages, on a virtual machine
// perhaps taken back from its host) and not at the first use that counts.
// The block's contents are left unspecified.
inline void take_memory_now(void* block, std::size_t bytes) {
  // 4 KiB is the smallest page of the systems the tool runs on: a write
  // every 4 KiB reaches every page, whatever their size.
  auto* bytes_of = static_cast<volatile unsigned char*>(block);
  for (std::size_t at = 0; at < bytes; at += 4096) {
    bytes_of[at] = 0;
  }
}

// Has every large block (from 128 KiB: a decoder's strip, a unit's rows)
// mapped by itself and handed back to the system as it is freed, whichever
// thread frees it, so that the memory the process holds is the memory its
// plan counts. glibc's allocator otherwise raises its mapping threshold
// each time such a block is freed and takes later ones from the threads'
// own arenas, which keep them once freed: on many threads some tens of
// megabytes beyond the plan (an LZW map of 64-row strips at 21600 held up
// to 211 MiB against 179 MiB). Elsewhere nothing changes. Call before the
// work; later calls do nothing more.
void return_large_blocks_when_freed();

// What the machine grants this process: the least of what its cgroups
// leave it (cgroup v2's memory.max or v1's memory.limit_in_bytes, of its
// own cgroup as /proc/self/cgroup names it and of those above it, each less
// what the cgroup already holds beside this process: the other processes'
// memory, but not the page cache, which the kernel takes back first), the
// memory the system has available (MemAvailable, else the physical memory)
// and, where one is set, the address-space limit (RLIMIT_AS) or the data
// limit (RLIMIT_DATA) less what the process maps already under it; on
// Windows its job object's limit and the physical memory available.
// `bytes` is grant_unknown where nothing is known. Where the least is a limit
// on the mappings, every thread's stack counts whole, not only its pages in
// use: `thread_stack` is then what each thread the tool starts reserves for
// it, else 0.
struct memory_grant {
  unsigned long long bytes;
  unsigned long long thread_stack;
};
// What `bytes` is where nothing is known.
constexpr unsigned long long grant_unknown = ~0ull;
memory_grant memory_granted();

// ---- Runs side by side ----------------------------------------------------
//
// Runs that start together would each read the same grant and each plan
// for all of it. So a run reads the grant and plans in its turn, and then
// promises the memory it planned: until the run ends, a later run counts
// what this one may still take (its promise less what it holds by then) as
// taken. Every run of the machine shares the turn (an advisory lock on a
// file, which a run that is killed cannot leave held) and the promises (a
// file each, locked while its run lives, in a directory every user may
// write, /tmp/kvadrakart-runs); a run waits for its turn a few seconds at
// most, and then goes on as a run alone would, as it does where the
// directory cannot be had. On Windows a run is always alone.
struct memory_turn;
struct memory_turn_closer {
  void operator()(memory_turn* turn) const;  // withdraws its promise and ends the turn if still held
};
using memory_turn_ptr = std::unique_ptr<memory_turn, memory_turn_closer>;

// Waits for this run's turn. Null where not even its record can be made
// (then the run is alone).
memory_turn_ptr take_memory_turn();

// What the machine grants (memory_granted) less what the promises of the
// other runs have yet to take: those of runs in the same cgroups from what
// the cgroups leave, all of them from what the system has available.
memory_grant memory_granted_in_turn(const memory_turn* turn);

// Promises `bytes` in all (the process's whole memory) for as long as the
// turn's value lives, and ends the turn, so that the next run may plan.
void promise_memory(memory_turn* turn, unsigned long long bytes);
