// The console: which bytes it wants for the texts, and the one way they
// reach standard output.
//
// The texts are UTF-8. On Windows a console is given them as its own
// characters, so that they show in every code page; a pipe or a file there
// gets them in the OEM code page 850 (ä 0x84, å 0x86, ö 0x94), as scripts
// read them; everywhere else they are written as they stand. A name inserted
// into a text is in the tool's own form of names (UTF-8, converted from
// UTF-16 on Windows) and reaches the console as the texts do: in code page
// 850 on Windows, '?' for what it cannot show; byte for byte elsewhere.
// Every write is flushed at once, so a progress mark shows as it is printed.
#pragma once

#include <string>
#include <string_view>

// Which bytes the console wants for the non-ASCII letters of the texts.
enum class console_encoding { utf8, code_page_850 };

// This system's console's: code page 850 on Windows, UTF-8 elsewhere.
console_encoding console_encoding_here();

// Re-encodes UTF-8 text for the console. For code page 850, every character
// the code page holds becomes its byte and any other non-ASCII character
// becomes '?'. For UTF-8 the text is returned unchanged.
std::string encode_for_console(std::string_view utf8, console_encoding encoding);

// Writes bytes to standard output and flushes them at once.
void write_to_console(std::string_view bytes);

// Writes UTF-8 text to standard output and flushes it: on Windows to a
// console as the console's own characters (WriteConsoleW), whatever its
// code page, and elsewhere (a pipe, a file) as the code page 850 bytes;
// as it stands on every other system. Allocates nothing on the way for a
// text of up to 512 characters.
void write_text_to_console(std::string_view utf8);

// Writes a text to standard output in the console's encoding and flushes it.
void print_text(const char* utf8);

// Writes a text whose one "%s" is replaced by `argument`, as printf would,
// both in the console's encoding.
void print_text_with(const char* utf8_format, std::string_view argument);
