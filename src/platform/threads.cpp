// Threads that never take the interruptions, on every system.
#include "platform/interruptions.h"
#include "platform/threads.h"

#include <utility>

std::thread start_thread_without_interruptions(std::function<void()> body) {
  // A new thread inherits the signal mask of the thread that starts it.
  std::thread thread;
  with_interruptions_held([&] { thread = std::thread(std::move(body)); });
  return thread;
}
