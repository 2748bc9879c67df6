#include <string>
#include <vector>

#include "app/cli.h"
#include "platform/signals.h"

// Stop signals are blocked before any of the program's own code runs, static
// initialisers included: an agent signals a hook process that may have only just
// started, and a signal that arrived before the block would end it with its
// event unsent.
__attribute__((section(".preinit_array"),
               used)) static void (*const block_at_start)(int, char**, char**) = dv::platform::BlockStopSignalsAtStart;

int main(int argc, char** argv) {
  // Stop signals are taken by a watcher thread, never by whichever thread runs.
  dv::platform::BlockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return dv::app::Dispatch(args);
}
