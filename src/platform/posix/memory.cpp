#include "platform/memory.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sstream>
#include <memory>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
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

constexpr unsigned long long unknown = grant_unknown;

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

// What the machine grants, less `in_cgroups` of what the cgroups leave and
// `anywhere` of what the system has available.
memory_grant granted_less(unsigned long long in_cgroups, unsigned long long anywhere) {
  const auto less = [](unsigned long long bytes, unsigned long long taken) {
    return bytes == unknown ? unknown : bytes > taken ? bytes - taken : 0;
  };
  // Reading the files may fail for want of memory too: then nothing is known.
  try {
    const unsigned long long physical = std::min(less(cgroup_left(), in_cgroups), less(available_memory(), anywhere));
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

}  // namespace

memory_grant memory_granted() { return granted_less(0, 0); }

// ---- Runs side by side ----------------------------------------------------

namespace {

const char* const runs_directory = "/tmp/kvadrakart-runs";
constexpr int turn_wait_ms = 3000;

// The directory, made where it is missing: sticky and open to every user,
// as /tmp is. Refused where it is anything but a directory (a symbolic link
// among them).
bool runs_directory_usable() {
  if (mkdir(runs_directory, 01777) == 0) {
    chmod(runs_directory, 01777);  // whatever the umask took away
  }
  struct stat status {};
  return lstat(runs_directory, &status) == 0 && S_ISDIR(status.st_mode);
}

// The process's cgroups as /proc/self/cgroup names them, one line each.
std::string cgroups_of(const std::string& process) {
  std::ifstream in("/proc/" + process + "/cgroup");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process's start time (the 22nd field of /proc/PID/stat), so that a
// number taken over by a later process is not mistaken for the run.
std::string start_time_of(const std::string& process) {
  std::ifstream in("/proc/" + process + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return "";
  std::istringstream fields(line.substr(name_end + 2));
  std::string field;
  for (int k = 3; k <= 22 && fields >> field; ++k) {
  }
  return field;
}

// What the other runs' promises have yet to take: of those in the same
// cgroups as this process, and of all. A promise is "BYTES PID START" and
// the promising run's cgroups; the run holds a lock on its file while it
// lives, so a file that can be locked is a run's that ended without
// removing it (it is removed now where this user may).
struct promised_elsewhere {
  unsigned long long same_cgroups = 0;
  unsigned long long all = 0;
};
// Closes a directory's stream however its reading ends (a lack of memory
// for the strings below throws).
struct directory_closer {
  void operator()(DIR* directory) const { closedir(directory); }
};

promised_elsewhere others_promised() {
  promised_elsewhere promised;
  const std::unique_ptr<DIR, directory_closer> directory(opendir(runs_directory));
  if (directory == nullptr) return promised;
  const std::string own_cgroups = cgroups_of("self");
  while (const dirent* entry = readdir(directory.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, 4, "run-") != 0) continue;
    const std::string path = std::string(runs_directory) + "/" + name;
    const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    if (flock(file, LOCK_SH | LOCK_NB) == 0) {
      unlink(path.c_str());
      close(file);
      continue;
    }
    char text[4096];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) continue;
    std::istringstream fields(std::string(text, static_cast<std::size_t>(got)));
    unsigned long long bytes = 0;
    std::string process, start;
    if (!(fields >> bytes >> process >> start)) continue;
    fields.ignore(1);
    std::ostringstream rest;
    rest << fields.rdbuf();
    // What the run holds by now counts already where the grant is read.
    unsigned long long held = 0;
    if (start_time_of(process) == start) {
      const unsigned long long rss = kilobytes_of("/proc/" + process + "/status", "RssAnon");
      held = rss == unknown ? 0 : rss;
    }
    const unsigned long long still = bytes > held ? bytes - held : 0;
    promised.all += still;
    if (rest.str() == own_cgroups) promised.same_cgroups += still;
  }
  return promised;
}

}  // namespace

struct memory_turn {
  int turn = -1;     // the shared lock file, locked while the turn is held
  int promise = -1;  // this run's promise, locked while the run lives
  std::string promise_path;
};

void memory_turn_closer::operator()(memory_turn* turn) const {
  if (turn->promise >= 0) {
    unlink(turn->promise_path.c_str());
    close(turn->promise);
  }
  if (turn->turn >= 0) close(turn->turn);
  delete turn;
}

memory_turn_ptr take_memory_turn() {
  memory_turn_ptr turn(new (std::nothrow) memory_turn);
  if (turn == nullptr || !runs_directory_usable()) return turn;
  const std::string path = std::string(runs_directory) + "/turn";
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) return turn;
  struct stat status {};
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(file);
    return turn;
  }
  if (status.st_uid == geteuid()) fchmod(file, 0666);  // every user's runs take turns on it
  for (int waited = 0; flock(file, LOCK_EX | LOCK_NB) != 0; waited += 10) {
    if (waited >= turn_wait_ms) {
      close(file);
      return turn;  // another run holds it too long: go on as if alone
    }
    usleep(10000);
  }
  turn->turn = file;
  return turn;
}

memory_grant memory_granted_in_turn(const memory_turn* turn) {
  if (turn == nullptr || turn->turn < 0) return memory_granted();
  try {
    const promised_elsewhere promised = others_promised();
    return granted_less(promised.same_cgroups, promised.all);
  } catch (...) {
    return memory_granted();
  }
}

void promise_memory(memory_turn* turn, unsigned long long bytes) {
  if (turn == nullptr || turn->turn < 0) return;
  try {
    const std::string process = std::to_string(getpid());
    // A name of its own, made anew (runs in other process namespaces that
    // share the directory may have the same number); an ended run's file
    // is removed by the first run that finds it unlocked.
    // Everything that may want memory is made before the file, so that a
    // lack of it leaves no file behind and no descriptor open.
    std::string path = std::string(runs_directory) + "/run-" + process + "-XXXXXX";
    const std::string text =
        std::to_string(bytes) + " " + process + " " + start_time_of("self") + "\n" + cgroups_of("self");
    const int file = mkostemp(&path[0], O_CLOEXEC);
    if (file >= 0) {
      fchmod(file, 0644);  // readable by every user's runs
      if (flock(file, LOCK_EX | LOCK_NB) == 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        turn->promise = file;
        turn->promise_path = std::move(path);
      } else {
        unlink(path.c_str());
        close(file);
      }
    }
  } catch (...) {
    // Without its promise the run is as one alone.
  }
  close(turn->turn);
  turn->turn = -1;
}
