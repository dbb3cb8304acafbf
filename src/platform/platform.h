// Everything that differs between Windows and the POSIX systems, in one
// small place: the rest of the tool is the same code everywhere. One
// header for each concern; posix/ and windows/ hold their implementations,
// and the build picks the one for its system.
#pragma once

#include "platform/console_output.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/program.h"
#include "platform/result_file.h"
#include "platform/signals.h"
#include "platform/threads.h"
