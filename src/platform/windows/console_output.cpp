#include "platform/console_output.h"

#include <cstdio>
#include <string>
#include <windows.h>

console_encoding console_encoding_here() { return console_encoding::code_page_850; }

namespace {

// Standard output's console, or null where it is a pipe, a file or nothing.
HANDLE console_of_output() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode) != 0 ? output : nullptr;
}

}  // namespace

void write_text_to_console(std::string_view utf8) {
  const HANDLE console = console_of_output();
  if (console == nullptr) {
    write_to_console(encode_for_console(utf8, console_encoding::code_page_850));
    return;
  }
  // The characters, as the console shows them whatever its code page. What
  // the C runtime holds of earlier writes goes first.
  std::fflush(stdout);
  const int length = static_cast<int>(utf8.size());
  if (length == 0) return;
  wchar_t on_stack[512];
  std::wstring on_heap;
  wchar_t* wide = on_stack;
  int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, on_stack, 512);
  if (count == 0) {
    count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (count <= 0) return;
    on_heap.resize(static_cast<std::size_t>(count));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, &on_heap[0], count);
    wide = &on_heap[0];
  }
  // A line break is the console's own: it moves to the start of the next line.
  DWORD written = 0;
  WriteConsoleW(console, wide, static_cast<DWORD>(count), &written, nullptr);
}
