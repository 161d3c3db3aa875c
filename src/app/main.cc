#include <signal.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/exit.h"
#include "app/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so all of them inherit the mask.
  norvalith::app::BlockShutdownSignals();
  // A client that goes away must not kill us through a write.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  norvalith::app::Exit(norvalith::app::Main(args));
}
