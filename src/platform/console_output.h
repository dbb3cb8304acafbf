// The console: which bytes it wants for the texts, and the one way they
// reach it.
#pragma once

#include <string_view>

// Whether the console expects the OEM code page 850 (Windows) rather than
// UTF-8 (everywhere else).
bool console_uses_code_page_850();

// Writes bytes to standard output and flushes them at once.
void write_to_console(std::string_view bytes);
