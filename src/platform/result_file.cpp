// The parts of the result file that are the same on every system.
#include "platform/interruptions.h"
#include "platform/temporaries.h"

#include <atomic>
#include <chrono>
#include <cstring>

// Makes, registers and discards the named temporary that holds an unfinished result. The
// registered name and state are shared with the interruption handlers, so both change only while
// interruptions are held.
char registered_name[512] = "";
volatile std::sig_atomic_t registered_state = no_named_file;

std::string temporary_name(unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const auto clock = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The counter sets apart names made within one clock tick; the remainder has at most ten digits.
  return ".kvadrakart-" + std::to_string(process_id()) + "-" +
         std::to_string((clock + attempt + counter++) % 1000000007ULL) + ".tmp";
}

std::FILE* create_named_temporary(std::string& name) {
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    name = temporary_name(attempt);
    // 511 bytes still fit, with the terminating null as the 512th.
    if (name.size() >= sizeof registered_name) break;
    bool clash = false;
    std::FILE* stream = nullptr;
    with_interruptions_held([&] {
      stream = create_new_file(name, clash);
      if (stream != nullptr) {
        // Copied before the state announces it, since a handler deletes by this name.
        std::strcpy(registered_name, name.c_str());
        registered_state = temporary_named;
      }
    });
    if (stream != nullptr) return stream;
    if (!clash) break;
  }
  name.clear();
  return nullptr;
}

void discard_names(result_names& file) {
  // After a successful publish the stream is null and the temporary's name empty, so the published
  // state stays.
  if (file.stream != nullptr) {
    std::fclose(file.stream);
    file.stream = nullptr;
  }
  if (!file.temporary.empty()) {
    with_interruptions_held([&] {
      remove_file(file.temporary);
      registered_state = no_named_file;
    });
    file.temporary.clear();
  }
}
