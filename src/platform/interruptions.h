// Private to platform/: what the interruption handlers and the result file
// share, and the system's own steps the common code calls.
#pragma once

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

// What the handlers may find: a named temporary result to remove, or a
// result that already has its name. Changed only with the interruptions
// held back.
enum result_state : int { no_named_file = 0, temporary_named = 1, result_published = 2 };
extern char registered_name[512];
extern volatile std::sig_atomic_t registered_state;

// Runs `step` with the interruptions (the signals on POSIX, the console's
// events on Windows) held back, so that a handler never sees half of it.
// What `step` throws passes through, the interruptions released.
void with_interruptions_held(const std::function<void()>& step);

// The system's steps on files by the tool's names (UTF-8).
unsigned long process_id();
void remove_file(const std::string& name);
// Makes a new file of that name for reading and writing; nullptr, with
// `clash` set when a file of that name exists already.
std::FILE* create_new_file(const std::string& name, bool& clash);

// A fresh name for a temporary in the current directory; short, so that it
// fits the file system even where the result's own name is long.
std::string temporary_name(unsigned attempt);

// Creates a named temporary, registered for removal by the handlers in the
// same breath, so that an interruption never leaves it behind
// unregistered. nullptr, and `name` empty, when none can be made.
std::FILE* create_named_temporary(std::string& name);
