// The command line and the one conversion each invocation performs.
//
//   kvadrakart PICTURE SCALE
//
// PICTURE is a JPEG or TIFF whose width is exactly twice its height. The
// result is an N x N 24-bit TIFF named grinten-NAME.tif in the current
// directory, where NAME is the picture's file name without its directory and
// its last four characters, and N is the width divided by SCALE, rounded down
// to a multiple of 20. Every outcome is reported as a console message, and
// in the exit status, so that a script can tell them apart without reading
// the text.
#pragma once

#include "cli/texts.h"

#include <string>

// (The exit statuses, exit_status, are with the messages that give them,
// in cli/texts.h.)

// Prints the usage text unless there are at least two arguments after the
// program name; then converts argv[1] with the scale argv[2]. Further
// arguments are ignored. Returns the exit status. (main installs the signal
// handlers first.)
int run_command_line(int argc, char** argv);

// One conversion run, from opening the picture to saving the result:
// open, check, plan, run, report. It reports by what it prints and by the
// exit status it returns.
exit_status convert_picture(const char* path, const char* scale_text);

// The scale divisor read as atoi reads it (leading blanks, a sign, digits up
// to the first non-digit, 0 when there are none), but saturated at the int
// range instead of overflowing.
int parse_scale(const char* scale_text);

// The side of the square target: W / s rounded down to a multiple of 20,
// both divisions truncating toward zero. Zero or less means no picture.
int target_side(int W, int s);

// The output name "grinten-%s.tif". %s is the path's base name (after its
// last backslash or slash, or on Windows its drive prefix) with the path's
// last four characters dropped, whole characters of its UTF-8 (the form
// every name has inside the tool); when those four reach back to or before
// the separator, the base name is kept whole.
std::string output_name(const std::string& path);

// How many progress marks are due once `rows_written` of N rows have reached
// the file: mark k is due as row k (N / progress_marks) begins (cli/texts.h),
// so a positive multiple of 20 gets them all.
int progress_marks_due(int rows_written, int N);
