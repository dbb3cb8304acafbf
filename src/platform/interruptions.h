// Private to platform/: what the interruption handlers and the result file
// share.
#pragma once

#include <csignal>
#include <functional>

// What the handlers may find: a named temporary result to remove, or a
// result that already has its name. Changed only with the interruptions
// held back.
enum result_state : int { no_named_file = 0, temporary_named = 1, result_published = 2 };
extern char registered_name[512];  // the named temporary's, ASCII
extern volatile std::sig_atomic_t registered_state;

// Runs `step` with the interruptions (the signals on POSIX, the console's
// events on Windows) held back, so that a handler never sees half of it.
// What `step` throws passes through, the interruptions released.
void with_interruptions_held(const std::function<void()>& step);
