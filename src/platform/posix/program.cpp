#include "platform/program.h"

// The arguments arrive as the shell made them: bytes, UTF-8 on the systems
// the tool runs on.
int with_program_arguments(int argc, char** argv, int (*program)(int argc, char** argv)) { return program(argc, argv); }
