#include "platform/memory.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  // A threshold set by the program is kept: the allocator no longer moves it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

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

namespace {

constexpr unsigned long long unknown = ULLONG_MAX;

// A file's first number ("max", an empty or a missing file: unknown).
unsigned long long number_in(const std::string& path) {
  std::ifstream in(path);
  unsigned long long value = 0;
  return in >> value ? value : unknown;
}

// The value of a "Name: N kB" line of /proc/self/status or /proc/meminfo, in bytes.
unsigned long long kilobytes_of(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      std::istringstream fields(line.substr(name.size() + 1));
      unsigned long long kilobytes = 0;
      if (fields >> kilobytes) return kilobytes * 1024;
    }
  }
  return unknown;
}

// The value of a "name N" line of a cgroup's memory.stat (0 where absent).
unsigned long long stat_of(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string key;
  unsigned long long value = 0;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return 0;
}

// A cgroup's files by version: its limit, its use, and the names in its
// memory.stat of the page cache it holds, which the kernel takes back
// before it lets anything run short (v1 counts its children's under
// total_, v2 counts them in the plain names).
struct cgroup_files {
  const char* limit;
  const char* usage;
  const char* inactive_file;
  const char* active_file;
};
constexpr cgroup_files v2_files{"memory.max", "memory.current", "inactive_file", "active_file"};
constexpr cgroup_files v1_files{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file",
                                "total_active_file"};

// What a cgroup directory leaves the process: its limit less what it holds
// beside the process's own memory (`own`, counted in its margin) and the
// page cache; unknown where it sets no limit.
unsigned long long left_in(const std::string& directory, const cgroup_files& files, unsigned long long own) {
  const unsigned long long limit = number_in(directory + "/" + files.limit);
  if (limit == unknown) return unknown;
  const unsigned long long usage = number_in(directory + "/" + files.usage);
  if (usage == unknown) return limit;
  const std::string stat = directory + "/memory.stat";
  const unsigned long long reclaimable = stat_of(stat, files.inactive_file) + stat_of(stat, files.active_file);
  const unsigned long long others = usage > reclaimable + own ? usage - reclaimable - own : 0;
  return limit > others ? limit - others : 0;
}

// The least that the cgroup directory `path` (relative to the hierarchy's
// root) and every directory above it leave, in a hierarchy mounted at
// `point` whose mount shows the subtree `root`: a limit is shared with the
// other processes below it.
unsigned long long least_left(const std::string& point, const std::string& root, std::string path,
                              const cgroup_files& files, unsigned long long own) {
  if (root != "/" && path.compare(0, root.size(), root) == 0) {
    path = path.substr(root.size());  // a container's view of its own subtree
  }
  unsigned long long least = unknown;
  for (;;) {
    least = std::min(least, left_in(point + path, files, own));
    const std::size_t up = path.find_last_of('/');
    if (up == std::string::npos || path.size() <= 1) break;
    path = up == 0 ? "/" : path.substr(0, up);
    if (path == "/") {
      least = std::min(least, left_in(point, files, own));
      break;
    }
  }
  return least;
}

// What the process's cgroups, v2 or v1, leave it.
unsigned long long cgroup_left() {
  // Where each hierarchy is mounted: /proc/self/mountinfo's fourth field is
  // the mount's root, its fifth the mount point; after " - " come the file
  // system's type and its options.
  std::string v2_point, v2_root, v1_point, v1_root;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    const auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || dash == words.end() || dash + 1 == words.end()) continue;
    const std::string& type = *(dash + 1);
    const std::string options = dash + 3 < words.end() ? *(dash + 3) : "";
    if (type == "cgroup2" && v2_point.empty()) {
      v2_point = words[4];
      v2_root = words[3];
    } else if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) {
      v1_point = words[4];
      v1_root = words[3];
    }
  }
  // The process's own cgroups: "hierarchy:controllers:path", v2's as "0::path".
  const unsigned long long own_kilobytes = kilobytes_of("/proc/self/status", "RssAnon");
  const unsigned long long own = own_kilobytes == unknown ? 0 : own_kilobytes;
  unsigned long long least = unknown;
  std::ifstream groups("/proc/self/cgroup");
  while (std::getline(groups, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty() && !v2_point.empty()) {
      least = std::min(least, least_left(v2_point, v2_root, path, v2_files, own));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos && !v1_point.empty()) {
      least = std::min(least, least_left(v1_point, v1_root, path, v1_files, own));
    }
  }
  return least;
}

// What the system has available: MemAvailable, else the physical memory.
unsigned long long available_memory() {
  const unsigned long long available = kilobytes_of("/proc/meminfo", "MemAvailable");
  if (available != unknown) return available;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page)
                               : unknown;
}

// What is left under a limit on the process's mappings: RLIMIT_AS on the
// address space less what the process maps already (its code, libraries
// and heap, VmSize), RLIMIT_DATA on its private writable mappings less
// those it has (its heap and stacks, VmData). Each thread's stack counts
// whole under both.
unsigned long long mappings_left(int resource, const char* held_as) {
  struct rlimit limit {};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return unknown;
  }
  const unsigned long long held = kilobytes_of("/proc/self/status", held_as);
  const auto whole = static_cast<unsigned long long>(limit.rlim_cur);
  if (held == unknown) return whole;
  return whole > held ? whole - held : 0;
}

// The stack a new thread reserves: the threads' default size.
unsigned long long stack_reservation() {
  pthread_attr_t attributes;
  std::size_t size = 8u << 20;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

}  // namespace

memory_grant memory_granted() {
  // Reading the files may fail for want of memory too: then nothing is known.
  try {
    const unsigned long long physical = std::min(cgroup_left(), available_memory());
    const unsigned long long address_space =
        std::min(mappings_left(RLIMIT_AS, "VmSize"), mappings_left(RLIMIT_DATA, "VmData"));
    if (address_space < physical) {
      return memory_grant{address_space, stack_reservation()};
    }
    return memory_grant{physical, 0};
  } catch (...) {
    return memory_grant{unknown, 0};
  }
}
