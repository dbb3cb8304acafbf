// Private to picture access: the image library's part in reading, which is
// to tell what a file is. Its stream callbacks forward to the C file
// functions on the FILE* it hands back as its handle.
#pragma once

#include <cstdio>

enum class identified_format { jpeg, tiff, other };

// The picture format of the file the stream is open on, as the image
// library identifies it from its first bytes; the stream is back where it
// was.
identified_format identify_picture(std::FILE* stream);
