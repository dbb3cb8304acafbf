// The program's start: its command line as the process received it, in
// the tool's own form of names (UTF-8), with the wildcards * and ? already
// expanded to the names of matching files (on POSIX systems the shell has
// done so; on Windows the C runtime does, from the UTF-16 command line).
#pragma once

// Runs `program` on the process's arguments and returns what it returns.
// `argc` and `argv` are main's own.
int with_program_arguments(int argc, char** argv, int (*program)(int argc, char** argv));
