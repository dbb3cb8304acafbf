#include "platform/interruptions.h"
#include "platform/signals.h"

#include <algorithm>
#include <mutex>
#include <windows.h>

namespace {

// The console's events (Ctrl-C, Ctrl-Break, closing the window, logging off,
// shutting down) arrive on a thread of their own. This lock plays the part
// of a held signal mask: the handler takes it, so it waits while the result
// is being named and never sees half a step.
std::mutex result_lock;

BOOL WINAPI on_console_event(DWORD) {
  result_lock.lock();
  if (registered_state == result_published) {
    // The result is complete under its name: the run ends as it would have
    // (closing the console still ends it once this returns).
    result_lock.unlock();
    return TRUE;
  }
  if (registered_state == temporary_named) {
    // The temporary was opened with FILE_SHARE_DELETE: it goes as soon as
    // the process's handle on it closes, which ExitProcess does.
    // Its name is ASCII: the wide form, as every name on Windows takes.
    wchar_t wide[sizeof registered_name];
    for (std::size_t i = 0; i < sizeof registered_name; ++i) {
      wide[i] = static_cast<unsigned char>(registered_name[i]);
    }
    DeleteFileW(wide);
  }
  // As the system's own handling ends the process, with the lock still held
  // so that the run cannot go on to name a file that is gone.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void with_interruptions_held(const std::function<void()>& step) {
  const std::lock_guard<std::mutex> held(result_lock);
  step();
}

void install_signal_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }
