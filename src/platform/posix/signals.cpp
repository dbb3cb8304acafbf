#include "platform/interruptions.h"
#include "platform/signals.h"

#include <algorithm>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <vector>

namespace {

// The catchable signals whose default action ends the process.
std::vector<int> interruption_signals() {
  std::vector<int> signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
#ifdef SIGPOLL
  signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
#endif
  return signals;
}

sigset_t interruption_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : interruption_signals()) sigaddset(&set, s);
  return set;
}

extern "C" void on_interruption(int signal_number) {
  if (registered_state == result_published) {
    return;  // the result is complete under its name: the run ends as it would have
  }
  if (registered_state == temporary_named) {
    unlink(registered_name);
  }
  // The default action then ends the process as this signal would, as soon
  // as the handler returns and the signal is no longer held.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal_number, &plain, nullptr);
  raise(signal_number);
}

}  // namespace

void with_interruptions_held(const std::function<void()>& step) {
  const sigset_t held = interruption_set();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  try {
    step();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interruption;
  action.sa_mask = interruption_set();  // one handler at a time
  for (const int s : interruption_signals()) {
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(s, &action, nullptr);
    }
  }
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}
