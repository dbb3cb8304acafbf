/*
 * Fills missing standard descriptors first, so no picture file opened later lands on one.
 */
#include "cli/conversion_run.h"
#include "platform/program.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  open_missing_standard_descriptors();
  install_signal_handlers();
  return with_program_arguments(argc, argv, run_command_line);
}
