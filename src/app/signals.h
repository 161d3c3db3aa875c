// Turns the first interrupt or termination signal into a stop request.
#pragma once

#include <stop_token>

namespace norvalith::app {

// Blocks SIGINT and SIGTERM in the calling thread, so every thread started
// afterwards inherits the mask and only the waiter sees them. Call first
// thing in main, before any thread exists.
void BlockShutdownSignals();

// The shutdown context. The first signal logs
// "received signal <name>, shutting down" and requests a stop; a second one
// gets the default action and ends the process at once.
struct SignalContext {
  std::stop_source source;
  std::stop_token token() const { return source.get_token(); }
  void cancel() { source.request_stop(); }
};

SignalContext& signalContext();

}  // namespace norvalith::app
