// Private to the Windows side of platform/: names are held in UTF-8 inside
// the tool (main takes the command line in UTF-16 and converts it); every
// file call takes the UTF-16 name.
#pragma once

#include <string>

std::wstring wide_name(const std::string& name);
