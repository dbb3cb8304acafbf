// The program's start: its command line as the process received it, in
// the tool's own form of names (UTF-8), with the wildcards * and ? already
// expanded to the names of matching files (on POSIX systems the shell has
// done so; on Windows the C runtime does, from the UTF-16 command line).
#pragma once

// Opens the null device on each of standard input, output and error that
// the process was started without, so that no file the run opens later can
// take its number: a result file that became standard output would get the
// progress bar written into it. Call first, before anything is opened. (On
// Windows the C runtime keeps the three numbers reserved whether or not
// they have a handle, and a write to a missing console goes nowhere; there
// it does nothing.)
void open_missing_standard_descriptors();

// Runs `program` on the process's arguments and returns what it returns.
// `argc` and `argv` are main's own.
int with_program_arguments(int argc, char** argv, int (*program)(int argc, char** argv));
