// Private to platform/: the result's files by the tool's names (UTF-8),
// the steps each system takes on them and the named temporary made of them.
#pragma once

#include "platform/result_file.h"

#include <cstdio>
#include <string>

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

// What every system's result file holds: its stream, its own name and the
// named temporary, when there is one.
struct result_names {
  std::FILE* stream = nullptr;
  std::string name;       // the result's own name, in the current directory
  std::string temporary;  // the named temporary, when there is one
};

// Closes the stream and removes the named temporary, leaving no trace.
void discard_names(result_names& file);
