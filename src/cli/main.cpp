#include "cli/conversion_run.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <string>
#include <vector>

#ifdef __MINGW32__
// The C runtime expands the wildcards * and ? in the arguments to the names
// of matching files, as the command line is meant to arrive.
extern "C" {
int _dowildcard = -1;
}
#endif

// The arguments as the process received them, in UTF-16; the tool holds
// every name in UTF-8.
int wmain(int argc, wchar_t** argv) {
  install_signal_handlers();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8_from_wide(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return run_command_line(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
  install_signal_handlers();
  return run_command_line(argc, argv);
}
#endif
