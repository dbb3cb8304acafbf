// Signals: how an interruption ends a run.
#pragma once

// Installed once, by main, before anything else. Every catchable signal
// whose default ends the process (INT, TERM, HUP, QUIT, USR1, USR2, ALRM,
// VTALRM, PROF, POLL, XCPU, PWR, STKFLT and the real-time ones) removes a
// named temporary result, if one exists, and then ends the process as the
// signal would; once the result has its name, such a signal changes
// nothing and the run ends normally. A signal ignored when the process
// started stays ignored (a run under nohup goes on). A file size limit
// (SIGXFSZ) and a closed console pipe (SIGPIPE) no longer end the process:
// the write fails instead. On Windows the console's events (Ctrl-C,
// Ctrl-Break, closing the console, logging off, shutting down) do the same:
// they remove the named temporary and end the process with
// STATUS_CONTROL_C_EXIT, as the system's own handling would, or change
// nothing once the result has its name.
void install_signal_handlers();
