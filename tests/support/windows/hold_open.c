/* Holds a file open as an image viewer showing it does (for reading, shared
   for reading only), says "holding" on its standard output, and keeps it
   so for two minutes or until it is ended: for the Windows build's tests,
   run under wine beside the tool.   kvadrakart_hold_open FILE */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (held == INVALID_HANDLE_VALUE) return 1;
  printf("holding\n");
  fflush(stdout);
  Sleep(120000);
  CloseHandle(held);
  return 0;
}
