// Private to the Windows side of platform/: names are held in UTF-8 inside
// the tool (the command line is taken in UTF-16 and converted); every
// file call takes the UTF-16 name.
#pragma once

#include <string>

std::wstring wide_name(const std::string& name);

// The UTF-16 name a file call takes: `name` itself, or where it is, made
// absolute, MAX_PATH (260) characters or more, its extended-length form
// (\\?\C:\..., \\?\UNC\server\share\...), which every file call takes
// at any length, with or without the system's long paths enabled.
std::wstring file_name(const std::string& name);

// A UTF-16 argument or name in the tool's own form of names, UTF-8.
std::string utf8_from_wide(const wchar_t* wide);
