#include "platform/program.h"
#include "platform/windows/wide_names.h"

#include <string>
#include <vector>
#include <windows.h>

#ifdef __MINGW32__
// The C runtime's own reading of the UTF-16 command line, with its
// wildcards expanded (the last but one argument), as it makes it for a
// program whose entry is wmain.
struct wide_start_info {
  int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand_wildcards,
                              wide_start_info* start);
#else
#include <shellapi.h>
#endif

// The C runtime marks standard input, output and error open at its start
// whether or not the process has their handles, so no file it opens later
// takes their numbers, and a write to a handle that is missing goes
// nowhere: nothing to do.
void open_missing_standard_descriptors() {}

int with_program_arguments(int, char**, int (*program)(int argc, char** argv)) {
  int count = 0;
  wchar_t** wide = nullptr;
#ifdef __MINGW32__
  wchar_t** environment = nullptr;
  wide_start_info start{0};
  if (__wgetmainargs(&count, &wide, &environment, 1, &start) != 0) {
    count = 0;
  }
#else
  wide = CommandLineToArgvW(GetCommandLineW(), &count);
#endif
  // Every name is held in UTF-8 inside the tool.
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return program(count, pointers.data());
}
