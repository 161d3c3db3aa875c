#include "app/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "logger/logger.h"

namespace norvalith::app {
namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext& signalContext() {
  static SignalContext* ctx = [] {
    auto* c = new SignalContext();  // lives until exit; the waiter holds it
    std::thread([c] {
      sigset_t set = ShutdownSet();
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      logger::Info("received signal {}, shutting down", SignalName(sig));
      c->cancel();
      // From now on this thread takes the signals with their default action,
      // so a second interrupt ends the process at once.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      for (;;) pause();
    }).detach();
    return c;
  }();
  return *ctx;
}

}  // namespace norvalith::app
