// Ending the process.
#pragma once

namespace norvalith::app {

// Flushes the logs and ends the process with `code` at once. Background
// tasks (pollers, release check, running calls) are never waited for, and
// static destructors must not run under them, hence no normal exit.
[[noreturn]] void Exit(int code);

}  // namespace norvalith::app
