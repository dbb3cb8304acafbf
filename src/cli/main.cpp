#include "cli/conversion_run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  install_signal_handlers();
  return with_program_arguments(argc, argv, run_command_line);
}
