/*
 * Flushes the logger and standard streams, then ends the process without exit handlers or static
 * destructors.
 */
#include "app/exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

namespace norvalith::app {

void Exit(int code) {
  logger::Default().Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace norvalith::app
