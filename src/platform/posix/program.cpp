#include "platform/program.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void open_missing_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lower ones are open by now, so the lowest free number is this
    // one. Where there is no null device (a bare chroot), a pipe whose
    // other end is closed serves: reads find its end, writes fail.
    const int null_device = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (null_device >= 0) {
      if (null_device != descriptor) {
        dup2(null_device, descriptor);
        close(null_device);
      }
      continue;
    }
    int ends[2];
    if (pipe(ends) == 0) {
      const int kept = descriptor == 0 ? ends[0] : ends[1];
      const int other = descriptor == 0 ? ends[1] : ends[0];
      close(other);
      if (kept != descriptor) {
        dup2(kept, descriptor);
        close(kept);
      }
    }
  }
}

// The arguments arrive as the shell made them: bytes, UTF-8 on the systems
// the tool runs on.
int with_program_arguments(int argc, char** argv, int (*program)(int argc, char** argv)) { return program(argc, argv); }
