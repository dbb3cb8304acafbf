#include "platform/console_output.h"

console_encoding console_encoding_here() { return console_encoding::utf8; }

// The console takes UTF-8 as it stands.
void write_text_to_console(std::string_view utf8) { write_to_console(utf8); }
