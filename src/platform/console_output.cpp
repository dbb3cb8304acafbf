#include "platform/console_output.h"

#include <cstdio>

void write_to_console(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}
