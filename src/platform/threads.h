// Threads: how many the run may start, and how.
#pragma once

#include <functional>
#include <thread>

// The number of CPUs this process may run on: its affinity mask where the
// system has one, else the hardware's count; at least 1.
unsigned cpus_this_process_may_use();

// Starts a thread that never takes the interruptions (signals.h), so that
// they are always handled on the thread that owns the result file. Throws
// what std::thread throws.
std::thread start_thread_without_interruptions(std::function<void()> body);
